// What the function needs of the database, always as the calling user: row-level
// security decides what it sees and may write.

// A session row as the agent uploads it: one milestone of a work session.
export interface SessionRow {
  project_name: string;
  status: string;
  started_at: string;
  duration_minutes: number | null;
  active_minutes: number | null;
  hour_of_day: number;
  day_of_week: number;
  device_id: string | null;
}

export interface CallerData {
  // The signed-in user's id, or null when the request carries no valid session.
  userId(): Promise<string | null>;
  // The caller's session rows that started in [from, to).
  sessionsBetween(from: Date, to: Date): Promise<SessionRow[]>;
  // Stores one insight of the caller.
  saveInsight(userId: string, type: string, content: string): Promise<void>;
}

export const SESSION_COLUMNS =
  "project_name, status, started_at, duration_minutes, active_minutes, hour_of_day, day_of_week, device_id";

// The function's work, apart from how it reaches the database, so the same code
// runs deployed (through the API, as the caller) and in tests (on PostgreSQL,
// as the caller).
import { CallerData, SessionRow } from "./caller.ts";

export interface Deps {
  env: (name: string) => string | undefined;
  caller: (req: Request) => CallerData;
  fetch: typeof globalThis.fetch;
  now: () => Date;
}

export const DEFAULT_MODEL = "claude-sonnet-4-6";
export const DEFAULT_ANTHROPIC_URL = "https://api.anthropic.com";
const MAX_TOKENS = 512;
const MESSAGES_TIMEOUT_MS = 60_000;

// Rows of the current week below which there is nothing worth saying; the
// agent asks once it holds as many itself.
export const MIN_ROWS: Record<string, number> = { weekly_summary: 3, peak_hour: 10 };

class Refusal extends Error {
  constructor(readonly status: number, message: string) {
    super(message);
  }
}

function reply(status: number, body: Record<string, unknown>): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

// Monday 00:00 UTC of the ISO week holding `now`, and the Monday after.
export function isoWeekRange(now: Date): [Date, Date] {
  const day = (now.getUTCDay() + 6) % 7; // Monday 0
  const from = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() - day));
  const to = new Date(from.getTime() + 7 * 86_400_000);
  return [from, to];
}

interface Session {
  project: string;
  hour: number;
  minutes: number;
  deep: boolean;
}

// Every row describes its session from the start to the moment it was written:
// a session is its rows of one start, project and device, as long as the
// longest of them.
export function sessionsOf(rows: SessionRow[]): Session[] {
  const byKey = new Map<string, Session>();
  for (const row of rows) {
    const key = JSON.stringify([Date.parse(row.started_at), row.project_name, row.device_id]);
    const minutes = row.active_minutes ?? row.duration_minutes ?? 0;
    const known = byKey.get(key);
    if (!known) {
      byKey.set(key, {
        project: row.project_name,
        hour: row.hour_of_day,
        minutes,
        deep: row.status === "deep_work",
      });
    } else {
      known.minutes = Math.max(known.minutes, minutes);
      known.deep ||= row.status === "deep_work";
    }
  }
  return [...byKey.values()];
}

function hours(minutes: number): string {
  return `${(minutes / 60).toFixed(1)} h`;
}

export function weeklySummaryPrompt(sessions: Session[]): string {
  const perProject = new Map<string, number>();
  for (const s of sessions) perProject.set(s.project, (perProject.get(s.project) ?? 0) + s.minutes);
  const total = sessions.reduce((sum, s) => sum + s.minutes, 0);
  const deep = sessions.filter((s) => s.deep).length;
  const projects = [...perProject.entries()]
    .sort((a, b) => b[1] - a[1])
    .map(([name, minutes]) => `${name}: ${hours(minutes)}`)
    .join("; ");
  return `A developer's coding week so far: ${sessions.length} sessions, ${hours(total)} of active work, ` +
    `${deep} deep-work sessions of 30 minutes or more. Time per project: ${projects}. ` +
    "Write a two-sentence summary of their week: what they spent it on, and one observation. " +
    "Keep it under 40 words. Sound like a senior developer colleague, not a productivity coach.";
}

export function peakHourPrompt(sessions: Session[]): string {
  const perHour = new Map<number, number>();
  for (const s of sessions) perHour.set(s.hour, (perHour.get(s.hour) ?? 0) + s.minutes);
  const hoursText = [...perHour.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([hour, minutes]) => `${String(hour).padStart(2, "0")}:00 ${minutes} min`)
    .join("; ");
  return `Minutes of coding this week by the hour (UTC) in which each session started: ${hoursText}. ` +
    "Write a single sentence telling the developer at which time of day they get the most done " +
    "(say the times are UTC) and one concrete suggestion. Keep it under 30 words. " +
    "Sound like a senior developer colleague, not a productivity coach.";
}

// One prompt to the Messages API, the text of the first text block back.
async function ask(deps: Deps, key: string, prompt: string): Promise<string> {
  const base = (deps.env("ANTHROPIC_BASE_URL") || DEFAULT_ANTHROPIC_URL).replace(/\/+$/, "");
  let res: Response;
  try {
    res = await deps.fetch(`${base}/v1/messages`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        "x-api-key": key,
        "anthropic-version": "2023-06-01",
      },
      body: JSON.stringify({
        model: deps.env("ANTHROPIC_MODEL") || DEFAULT_MODEL,
        max_tokens: MAX_TOKENS,
        messages: [{ role: "user", content: prompt }],
      }),
      signal: AbortSignal.timeout(MESSAGES_TIMEOUT_MS),
    });
  } catch (e) {
    console.error(`generate-insight: the Messages API is out of reach: ${(e as Error).name}`);
    throw new Refusal(502, "the AI service could not be reached");
  }
  if (!res.ok) {
    await res.body?.cancel();
    console.error(`generate-insight: the Messages API answered ${res.status}`);
    throw new Refusal(502, `the AI service failed (status ${res.status})`);
  }
  let text = "";
  try {
    const body = await res.json();
    const block = (body?.content ?? []).find((b: { type?: string }) => b?.type === "text");
    text = typeof block?.text === "string" ? block.text.trim() : "";
  } catch {
    throw new Refusal(502, "the AI service sent a reply that is not JSON");
  }
  if (!text) throw new Refusal(502, "the AI service sent no text");
  return text;
}

async function generate(req: Request, deps: Deps): Promise<Response> {
  if (req.method !== "POST") throw new Refusal(405, "use POST");
  const caller = deps.caller(req);
  const userId = await caller.userId();
  if (!userId) throw new Refusal(401, "sign in first");

  let type: unknown;
  try {
    type = (await req.json())?.type;
  } catch {
    type = undefined;
  }
  if (typeof type !== "string" || !Object.hasOwn(MIN_ROWS, type)) {
    throw new Refusal(400, 'type must be "weekly_summary" or "peak_hour"');
  }

  const [from, to] = isoWeekRange(deps.now());
  let rows: SessionRow[];
  try {
    rows = await caller.sessionsBetween(from, to);
  } catch (e) {
    console.error(`generate-insight: ${(e as Error).message}`);
    throw new Refusal(500, "could not read your sessions");
  }
  if (rows.length < MIN_ROWS[type]) return reply(200, { skipped: "not_enough_data" });

  const key = deps.env("ANTHROPIC_API_KEY");
  if (!key) throw new Refusal(503, "insights are not set up: the function has no ANTHROPIC_API_KEY");

  const sessions = sessionsOf(rows);
  const prompt = type === "weekly_summary" ? weeklySummaryPrompt(sessions) : peakHourPrompt(sessions);
  const insight = await ask(deps, key, prompt);

  try {
    await caller.saveInsight(userId, type, insight);
  } catch (e) {
    console.error(`generate-insight: ${(e as Error).message}`);
    throw new Refusal(500, "could not store the insight");
  }
  return reply(200, { insight });
}

// Every failure becomes {"error": text} with its status; nothing else of it
// (a stack, a key, the upstream's body) leaves the function.
export async function handleRequest(req: Request, deps: Deps): Promise<Response> {
  try {
    return await generate(req, deps);
  } catch (e) {
    if (e instanceof Refusal) return reply(e.status, { error: e.message });
    console.error(`generate-insight: ${(e as Error)?.name ?? "failure"}`);
    return reply(500, { error: "internal error" });
  }
}

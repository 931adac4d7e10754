// What the agent sent in its upload cycles, recorded through the test backend
// by the upload-recording program (tests/backend/run writes recording.json).
import type { RecordedRequest } from "./postgrest.ts";
import { tableOf } from "./postgrest.ts";
import type { Project } from "./pg.ts";

export type Row = Record<string, unknown>;

export interface ColumnSpec {
  name: string;
  type: string;
  not_null: boolean;
  default: string | null;
  one_of: string[];
  min: number | null;
  max: number | null;
  references: string | null;
}

export interface Recording {
  user_id: string;
  email: string;
  seed: { clients: Row[]; projects: Row[]; profiles: Row[] };
  schema: Record<string, ColumnSpec[]>;
  requests: RecordedRequest[];
  stored: { sessions: Row[]; insights: Row[] };
}

export const recording: Recording = JSON.parse(
  await Deno.readTextFile(new URL("./recording.json", import.meta.url)),
);

export function inserts(table: string): RecordedRequest[] {
  return recording.requests.filter((r) => r.method === "POST" && tableOf(r) === table);
}

// The rows of the agent's session inserts, in the order sent.
export function uploadedRows(): Row[] {
  return inserts("sessions").flatMap((r) => r.body as Row[]);
}

// The owner's records the rate lookups find, as the dashboard enters them:
// clients, projects, and the default rate on the profile made at sign-up.
export async function seedOwner(project: Project, userId: string) {
  await project.as({ role: "authenticated", sub: userId }, async (tx) => {
    for (const table of ["clients", "projects"] as const) {
      for (const row of recording.seed[table]) {
        await tx.unsafe(
          `insert into public.${table} select * from json_populate_record(null::public.${table}, $1::text::json)`,
          [JSON.stringify({ created_at: new Date().toISOString(), ...row })],
        );
      }
    }
    for (const row of recording.seed.profiles) {
      await tx`update public.profiles set default_hourly_rate = ${row.default_hourly_rate as number}
               where id = ${row.id as string}`;
    }
  });
}

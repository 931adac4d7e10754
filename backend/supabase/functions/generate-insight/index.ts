// generate-insight: a short text about the caller's current ISO week, stored in
// `insights` and returned. Called by a signed-in user with
// {"type": "weekly_summary"} or {"type": "peak_hour"}.
import { handleRequest } from "./handler.ts";
import { supabaseCaller } from "./supabase_caller.ts";

const env = (name: string) => Deno.env.get(name);

Deno.serve((req) =>
  handleRequest(req, {
    env,
    caller: (r) => supabaseCaller(r, env),
    fetch: globalThis.fetch,
    now: () => new Date(),
  })
);

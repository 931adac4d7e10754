// The caller's data through the project's API with the caller's own token, as
// deployed.
import { createClient } from "npm:@supabase/supabase-js@2.95.3";

import { CallerData, SESSION_COLUMNS, SessionRow } from "./caller.ts";

export function supabaseCaller(req: Request, env: (name: string) => string | undefined): CallerData {
  const authorization = req.headers.get("Authorization") ?? "";
  const token = authorization.replace(/^Bearer\s+/i, "");
  const client = createClient(env("SUPABASE_URL") ?? "", env("SUPABASE_ANON_KEY") ?? "", {
    global: { headers: { Authorization: authorization } },
    auth: { persistSession: false, autoRefreshToken: false },
  });
  return {
    async userId() {
      if (!token) return null;
      const { data, error } = await client.auth.getUser(token);
      if (error || !data.user) return null;
      return data.user.id;
    },
    async sessionsBetween(from, to) {
      const { data, error } = await client
        .from("sessions")
        .select(SESSION_COLUMNS)
        .gte("started_at", from.toISOString())
        .lt("started_at", to.toISOString())
        .order("started_at");
      if (error) throw new Error(`reading sessions: ${error.message}`);
      return (data ?? []) as SessionRow[];
    },
    async saveInsight(userId, type, content) {
      const { error } = await client.from("insights").insert({ user_id: userId, type, content });
      if (error) throw new Error(`storing the insight: ${error.message}`);
    },
  };
}

// The generate-insight function's own handler, reading and writing PostgreSQL
// as its caller under the migrations' row-level security, with a stand-in for
// the Messages API on loopback.
import assert from "node:assert/strict";

import { CallerData, SESSION_COLUMNS, SessionRow } from "./generate-insight/caller.ts";
import { DEFAULT_MODEL, handleRequest } from "./generate-insight/handler.ts";
import { type Caller, migrations, Project } from "./pg.ts";
import { replay } from "./postgrest.ts";
import { recording, type Row, seedOwner, uploadedRows } from "./recording.ts";

const NOW = new Date("2026-01-08T12:00:00Z"); // Thursday of 2026-W02
const API_KEY = "sk-ant-test-key-0123456789";

// The caller's data on PostgreSQL as the deployed function gets it through
// the API: every statement runs as the token's user, and reads no user id.
function pgCaller(p: Project, tokens: Map<string, string>) {
  return (req: Request): CallerData => {
    const token = (req.headers.get("Authorization") ?? "").replace(/^Bearer\s+/i, "");
    const sub = tokens.get(token) ?? null;
    const caller: Caller = sub ? { role: "authenticated", sub } : { role: "anon" };
    return {
      userId: () => Promise.resolve(sub),
      sessionsBetween: (from, to) =>
        p.as(caller, async (tx) => {
          const [r] = await tx.unsafe(
            `select coalesce(json_agg(s order by s.started_at), '[]') as rows from (
               select ${SESSION_COLUMNS} from public.sessions
               where started_at >= $1 and started_at < $2) s`,
            [from.toISOString(), to.toISOString()],
          );
          return r.rows as SessionRow[];
        }),
      saveInsight: (userId, type, content) =>
        p.as(caller, async (tx) => {
          await replay(tx, {
            method: "POST",
            path: "/rest/v1/insights",
            params: [],
            prefer: "return=minimal",
            body: { user_id: userId, type, content },
          });
        }),
    };
  };
}

// The Messages API on loopback: records each request, answers as scripted.
class MessagesStandIn {
  requests: { headers: Headers; body: Record<string, unknown> }[] = [];
  status = 200;
  body: unknown = { type: "message", role: "assistant", content: [] };
  private server = Deno.serve({ hostname: "127.0.0.1", port: 0, onListen() {} }, async (req) => {
    this.requests.push({ headers: req.headers, body: await req.json() });
    return new Response(JSON.stringify(this.body), {
      status: this.status,
      headers: { "Content-Type": "application/json" },
    });
  });
  get url() {
    return `http://127.0.0.1:${this.server.addr.port}`;
  }
  says(text: string) {
    this.status = 200;
    this.body = {
      id: "msg_1",
      type: "message",
      role: "assistant",
      model: DEFAULT_MODEL,
      content: [{ type: "thinking", thinking: "..." }, { type: "text", text }],
      stop_reason: "end_turn",
      usage: { input_tokens: 10, output_tokens: 10 },
    };
  }
  fails(status: number) {
    this.status = status;
    this.body = { type: "error", error: { type: "api_error", message: `internal detail ${API_KEY}` } };
  }
  prompt(i = 0): string {
    const messages = this.requests[i].body.messages as { role: string; content: string }[];
    return messages[0].content;
  }
  async close() {
    await this.server.shutdown();
  }
}

// The ISO year and week of an instant, in UTC.
function isoWeek(at: Date): [number, number] {
  const thursday = new Date(Date.UTC(at.getUTCFullYear(), at.getUTCMonth(), at.getUTCDate()));
  thursday.setUTCDate(thursday.getUTCDate() - (thursday.getUTCDay() + 6) % 7 + 3);
  const year = thursday.getUTCFullYear();
  return [year, 1 + Math.floor((thursday.getTime() - Date.UTC(year, 0, 1)) / 86_400_000 / 7)];
}

// A user's row as the agent uploads it, moved to another start and project.
function row(user: string, start: string, project: string, minutes: number, status = "paused"): Row {
  const at = new Date(start);
  const [year, week] = isoWeek(at);
  const template = uploadedRows().find((r) => r.status === "deep_work")!;
  return {
    ...template,
    user_id: user,
    project_name: project,
    status,
    started_at: at.toISOString().replace("Z", "+00:00"),
    duration_minutes: minutes,
    active_minutes: minutes,
    billable_minutes: minutes,
    week_number: week,
    year,
    hour_of_day: at.getUTCHours(),
    day_of_week: (at.getUTCDay() + 6) % 7,
    project_id: null,
    billable_amount: null,
    is_billable: false,
  };
}

function rowsThisWeek(user: string, project: string, count: number): Row[] {
  return Array.from(
    { length: count },
    (_, i) =>
      row(
        user,
        `2026-01-0${5 + (i % 3)}T${String(8 + (i % 9)).padStart(2, "0")}:0${i % 6}:00Z`,
        project,
        20 + i,
      ),
  );
}

interface World {
  p: Project;
  messages: MessagesStandIn;
  tokens: Map<string, string>;
  alice: string;
  bob: string;
}

async function withWorld(fn: (w: World) => Promise<void>) {
  const p = await Project.create();
  const messages = new MessagesStandIn();
  try {
    await p.migrate(await migrations());
    const alice = recording.user_id;
    const bob = crypto.randomUUID();
    await p.addUser(alice, recording.email);
    await p.addUser(bob, "bob@example.com");
    await seedOwner(p, alice);
    const tokens = new Map([["alice-token", alice], ["bob-token", bob]]);
    await fn({ p, messages, tokens, alice, bob });
  } finally {
    await messages.close();
    await p.close();
  }
}

async function upload(w: World, user: string, rows: Row[]) {
  await w.p.as(
    { role: "authenticated", sub: user },
    (tx) =>
      replay(tx, {
        method: "POST",
        path: "/rest/v1/sessions",
        params: [],
        prefer: "return=minimal",
        body: rows,
      }),
  );
}

async function call(
  w: World,
  body: unknown,
  opts: { token?: string; env?: Record<string, string>; method?: string } = {},
) {
  const env: Record<string, string> = opts.env ??
    { ANTHROPIC_API_KEY: API_KEY, ANTHROPIC_BASE_URL: w.messages.url };
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (opts.token !== "") headers.Authorization = `Bearer ${opts.token ?? "alice-token"}`;
  const res = await handleRequest(
    new Request("http://localhost/functions/v1/generate-insight", {
      method: opts.method ?? "POST",
      headers,
      body: opts.method === "GET" ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    }),
    { env: (n) => env[n], caller: pgCaller(w.p, w.tokens), fetch: globalThis.fetch, now: () => NOW },
  );
  return { status: res.status, body: await res.json(), type: res.headers.get("Content-Type") };
}

async function insightsOf(w: World, user: string) {
  return await w.p.as(
    { role: "authenticated", sub: user },
    (tx) => tx`select user_id, type, content from public.insights order by created_at`,
  );
}

Deno.test("too little data of the caller's own this week: skipped, nobody asked", async () => {
  await withWorld(async (w) => {
    // Bob has plenty; Alice has two rows this week and more the week before.
    await upload(w, w.bob, rowsThisWeek(w.bob, "bob-secret-project", 20));
    await upload(w, w.alice, [
      ...rowsThisWeek(w.alice, "api", 2),
      ...Array.from(
        { length: 12 },
        (_, i) => row(w.alice, `2026-01-0${1 + (i % 4)}T10:00:00Z`, "api", 30 + i),
      ),
    ]);
    for (const type of ["weekly_summary", "peak_hour"]) {
      const r = await call(w, { type });
      assert.equal(r.status, 200, type);
      assert.deepEqual(r.body, { skipped: "not_enough_data" }, type);
    }
    assert.equal(w.messages.requests.length, 0);
    assert.equal((await insightsOf(w, w.alice)).length, 0);
  });
});

Deno.test("enough data: the caller's week asked about, the answer stored and returned", async () => {
  await withWorld(async (w) => {
    await upload(w, w.bob, rowsThisWeek(w.bob, "bob-secret-project", 20));
    // The agent's own rows of this week (a session's rows count once), and more.
    await upload(w, w.alice, uploadedRows());
    await upload(w, w.alice, rowsThisWeek(w.alice, "web", 6));
    const cases = [
      {
        type: "weekly_summary",
        text: "You spent most of the week on web. Mornings were steady.",
        mentions: ["api", "web", "scratch"],
      },
      {
        type: "peak_hour",
        text: "Your best hours are 09:00–11:00 UTC; keep them free of meetings.",
        mentions: ["09:00", "UTC"],
      },
    ];
    for (const [i, c] of cases.entries()) {
      w.messages.says(`  ${c.text}\n`);
      const r = await call(w, { type: c.type });
      assert.equal(r.status, 200, c.type);
      assert.deepEqual(r.body, { insight: c.text }, c.type);
      assert.equal(r.type, "application/json");

      const sent = w.messages.requests[i];
      assert.equal(sent.headers.get("x-api-key"), API_KEY);
      assert.equal(sent.headers.get("anthropic-version"), "2023-06-01");
      assert.equal(sent.body.model, DEFAULT_MODEL);
      assert.equal(sent.body.max_tokens, 512);
      assert.equal((sent.body.messages as unknown[]).length, 1);
      const prompt = w.messages.prompt(i);
      for (const m of c.mentions) assert.ok(prompt.includes(m), `${c.type} prompt names ${m}: ${prompt}`);
      assert.ok(!prompt.includes("bob-secret-project"), "another user's rows never read");
    }
    // The agent's two rows of the api session at 09:00 count as one session.
    assert.ok(w.messages.prompt(0).includes("10 sessions"), w.messages.prompt(0));

    assert.deepEqual(
      (await insightsOf(w, w.alice)).map((r) => ({ ...r })),
      cases.map((c) => ({ user_id: w.alice, type: c.type, content: c.text })),
    );
    assert.equal((await insightsOf(w, w.bob)).length, 0);
  });
});

Deno.test("a failure replies with an error and its status, nothing else, nothing stored", async () => {
  await withWorld(async (w) => {
    await upload(w, w.alice, rowsThisWeek(w.alice, "api", 12));
    const closed = Deno.listen({ hostname: "127.0.0.1", port: 0 });
    const nobody = `http://127.0.0.1:${(closed.addr as Deno.NetAddr).port}`;
    closed.close();
    const cases: {
      name: string;
      status: number;
      setup?: () => void;
      body?: unknown;
      opts?: Parameters<typeof call>[2];
    }[] = [
      { name: "no key", status: 503, opts: { env: { ANTHROPIC_BASE_URL: w.messages.url } } },
      { name: "the service fails", status: 502, setup: () => w.messages.fails(500) },
      { name: "the service refuses the key", status: 502, setup: () => w.messages.fails(401) },
      { name: "an answer without text", status: 502, setup: () => w.messages.says("") },
      {
        name: "the service out of reach",
        status: 502,
        opts: { env: { ANTHROPIC_API_KEY: API_KEY, ANTHROPIC_BASE_URL: nobody } },
      },
      { name: "not signed in", status: 401, opts: { token: "" } },
      { name: "a token of nobody", status: 401, opts: { token: "forged" } },
      { name: "an unknown type", status: 400, body: { type: "monthly" } },
      { name: "a name every object has", status: 400, body: { type: "toString" } },
      { name: "a body that is not JSON", status: 400, body: "type=weekly_summary" },
      { name: "a read", status: 405, opts: { method: "GET" } },
    ];
    for (const c of cases) {
      w.messages.says("unused");
      c.setup?.();
      const r = await call(w, c.body ?? { type: "weekly_summary" }, c.opts);
      assert.equal(r.status, c.status, c.name);
      assert.deepEqual(Object.keys(r.body), ["error"], c.name);
      assert.equal(typeof r.body.error, "string", c.name);
      assert.ok(r.body.error.length > 0, c.name);
      for (const leak of [API_KEY, "internal detail", "    at ", ".ts:"]) {
        assert.ok(!r.body.error.includes(leak), `${c.name}: ${r.body.error}`);
      }
    }
    assert.equal((await insightsOf(w, w.alice)).length, 0);
  });
});

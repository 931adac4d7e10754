// The migrations on PostgreSQL 15: the tables the test backend serves, applied
// again and over the previous version, and the agent's own upload requests
// under row-level security.
import assert from "node:assert/strict";

import { type Caller, migrations, Project, type Sql, sqlstate } from "./pg.ts";
import { parseList, type RecordedRequest, replay, tableOf } from "./postgrest.ts";
import { recording, type Row, seedOwner, uploadedRows } from "./recording.ts";

const OWNER = recording.user_id;
const asOwner: Caller = { role: "authenticated", sub: OWNER };
const anon: Caller = { role: "anon" };

async function withProject(fn: (p: Project) => Promise<void>) {
  const p = await Project.create();
  try {
    await fn(p);
  } finally {
    await p.close();
  }
}

// A value as the API gives it back, so rows from either side compare: times
// as instants (to the millisecond), numeric text and numbers alike.
function norm(v: unknown): unknown {
  if (typeof v === "string" && /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(v)) {
    const trimmed = v.replace(/(\.\d{3})\d+/, "$1").replace(" ", "T");
    return new Date(trimmed).toISOString();
  }
  if (Array.isArray(v)) return v.map(norm);
  return v;
}

function normRows(rows: unknown[], drop: string[] = []): string[] {
  return rows.map((r) => {
    const out: Row = {};
    for (const [k, v] of Object.entries(r as Row).sort(([a], [b]) => a.localeCompare(b))) {
      if (!drop.includes(k)) out[k] = norm(v);
    }
    return JSON.stringify(out);
  }).sort();
}

function insertOf(table: string, rows: Row[]): RecordedRequest {
  return { method: "POST", path: `/rest/v1/${table}`, params: [], prefer: "return=minimal", body: rows };
}

// ------------------------------------------------------------ one truth

interface PgColumn {
  table: string;
  name: string;
  type: string;
  not_null: boolean;
  default: string | null;
}
interface PgConstraint {
  table: string;
  kind: string;
  columns: string[];
  def: string;
  target: string | null;
  target_schema: string | null;
}

async function catalog(sql: Sql) {
  const columns = await sql<PgColumn[]>`
    select c.relname as table, a.attname as name, format_type(a.atttypid, a.atttypmod) as type,
           a.attnotnull as not_null, pg_get_expr(d.adbin, d.adrelid) as default
    from pg_attribute a
    join pg_class c on c.oid = a.attrelid
    join pg_namespace n on n.oid = c.relnamespace
    left join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum
    where n.nspname = 'public' and c.relkind = 'r' and a.attnum > 0 and not a.attisdropped
    order by c.relname, a.attnum`;
  const constraints = await sql<PgConstraint[]>`
    select c.relname as table, k.contype as kind, pg_get_constraintdef(k.oid) as def,
           array(select a.attname from unnest(k.conkey) with ordinality u(n, i)
                 join pg_attribute a on a.attrelid = k.conrelid and a.attnum = u.n
                 order by u.i)::text[] as columns,
           ft.relname as target, fn.nspname as target_schema
    from pg_constraint k
    join pg_class c on c.oid = k.conrelid
    join pg_namespace n on n.oid = c.relnamespace
    left join pg_class ft on ft.oid = k.confrelid
    left join pg_namespace fn on fn.oid = ft.relnamespace
    where n.nspname = 'public'
    order by c.relname, k.conname`;
  return { columns: [...columns], constraints: [...constraints] };
}

// A single-column CHECK as the test backend models it: a list of values, or bounds.
function parseCheck(def: string): { one_of: string[]; min: number | null; max: number | null } {
  const values = [...def.matchAll(/'((?:[^']|'')*)'::text/g)].map((m) => m[1].replaceAll("''", "'"));
  const min = /\w+ >= (-?\d+)/.exec(def);
  const max = /\w+ <= (-?\d+)/.exec(def);
  const known = values.length > 0
    ? /^CHECK \(\(?\w+ = ANY \(ARRAY\[.*\]\)\)?\)$/.test(def)
    : /^CHECK \(\(?\(?\w+ >= -?\d+\)?( AND \(?\w+ <= -?\d+\)?)?\)?\)$/.test(def);
  if (!known) throw new Error(`a check the test backend cannot model: ${def}`);
  return { one_of: values, min: min ? Number(min[1]) : null, max: max ? Number(max[1]) : null };
}

Deno.test("the test backend's tables are the migrations' tables, column by column", async () => {
  await withProject(async (p) => {
    await p.migrate(await migrations());
    const { columns, constraints } = await catalog(p.owner);
    const differences: string[] = [];
    const tables = new Set([...Object.keys(recording.schema), ...columns.map((c) => c.table)]);
    for (const table of [...tables].sort()) {
      const expected = recording.schema[table] ?? [];
      const actual = columns.filter((c) => c.table === table);
      const checks = constraints.filter((k) => k.table === table && k.kind === "c");
      const keys = constraints.filter((k) =>
        k.table === table && k.kind === "f" && k.target_schema === "public"
      );
      const primary = constraints.find((k) => k.table === table && k.kind === "p");
      if (JSON.stringify(primary?.columns) !== '["id"]') {
        differences.push(
          `${table}: primary key ${JSON.stringify(primary?.columns)}, the test backend keys on id`,
        );
      }
      for (const col of expected) {
        const pg = actual.find((c) => c.name === col.name);
        if (!pg) {
          differences.push(`${table}.${col.name}: only in the test backend`);
          continue;
        }
        const where = `${table}.${col.name}`;
        if (pg.type !== col.type) differences.push(`${where}: type ${pg.type}, test backend ${col.type}`);
        if (pg.not_null !== col.not_null) {
          differences.push(`${where}: not null ${pg.not_null}, test backend ${col.not_null}`);
        }
        if (pg.default !== col.default) {
          differences.push(`${where}: default ${pg.default}, test backend ${col.default}`);
        }
        const mine = checks.filter((k) => k.columns.length === 1 && k.columns[0] === col.name);
        const want = { one_of: col.one_of, min: col.min, max: col.max };
        const modelled = col.one_of.length > 0 || col.min !== null || col.max !== null;
        const got = mine.map((k) => parseCheck(k.def));
        if (JSON.stringify(got) !== JSON.stringify(modelled ? [want] : [])) {
          differences.push(`${where}: checks ${JSON.stringify(got)}, test backend ${JSON.stringify(want)}`);
        }
        const key = keys.find((k) => k.columns[0] === col.name);
        if ((key?.target ?? null) !== col.references) {
          differences.push(`${where}: references ${key?.target ?? null}, test backend ${col.references}`);
        }
        // The test backend pairs every reference with the row's owner.
        if (key && JSON.stringify(key.columns.slice(1)) !== '["user_id"]') {
          differences.push(`${where}: key ${key.def} is not paired with the owner`);
        }
      }
      for (const pg of actual) {
        if (!expected.some((c) => c.name === pg.name)) {
          differences.push(`${table}.${pg.name}: only in the migrations`);
        }
      }
      for (const k of checks) {
        if (k.columns.length !== 1) {
          differences.push(`${table}: a check the test backend cannot model: ${k.def}`);
        }
      }
    }
    assert.deepEqual(differences, []);
  });
});

// ------------------------------------------------------------ applying

// Everything a migration decides, to compare two databases by.
async function shape(sql: Sql): Promise<unknown> {
  const { columns, constraints } = await catalog(sql);
  const indexes =
    await sql`select tablename, indexdef from pg_indexes where schemaname = 'public' order by 1, 2`;
  const policies = await sql`
    select tablename, policyname, cmd, roles::text[], qual, with_check from pg_policies
    where schemaname = 'public' order by 1, 2`;
  const grants = await sql`
    select table_name, grantee, privilege_type from information_schema.role_table_grants
    where table_schema = 'public' and grantee in ('anon', 'authenticated', 'service_role')
    order by 1, 2, 3`;
  const security = await sql`
    select relname, relrowsecurity from pg_class c join pg_namespace n on n.oid = c.relnamespace
    where n.nspname = 'public' and c.relkind = 'r' order by 1`;
  const triggers = await sql`
    select tgname from pg_trigger where tgrelid = 'auth.users'::regclass and not tgisinternal order by 1`;
  return JSON.parse(JSON.stringify({ columns, constraints, indexes, policies, grants, security, triggers }));
}

Deno.test("the migrations apply twice, and over the previous version with its rows", async () => {
  const all = await migrations();
  assert.ok(all.length >= 2, "a previous version to upgrade from");
  const previous = all.slice(0, -1);

  await withProject(async (fresh) => {
    await fresh.migrate(all);
    const once = await shape(fresh.owner);
    await fresh.migrate(all);
    assert.deepEqual(await shape(fresh.owner), once);

    await withProject(async (old) => {
      await old.migrate(previous);
      await old.addUser(OWNER, recording.email);
      await seedOwner(old, OWNER);
      // What an agent uploads to the previous version: its rows without the
      // columns that version lacks.
      const have = new Set(
        (await old.owner`select column_name from information_schema.columns
                         where table_schema = 'public' and table_name = 'sessions'`).map((r) =>
          r.column_name
        ),
      );
      const rows = uploadedRows().map((r) =>
        Object.fromEntries(Object.entries(r).filter(([k]) => have.has(k)))
      );
      await old.as(asOwner, (tx) => replay(tx, insertOf("sessions", rows)));

      await old.migrate(all.slice(previous.length));
      assert.deepEqual(await shape(old.owner), once);
      const kept = await old.as(asOwner, (tx) =>
        replay(tx, {
          method: "GET",
          path: "/rest/v1/sessions",
          params: [["select", Object.keys(rows[0]).join(",")]],
          prefer: "",
          body: null,
        }));
      assert.deepEqual(normRows(kept), normRows(rows));
      // And the agent's full rows go in now.
      await old.as(asOwner, (tx) => replay(tx, insertOf("sessions", uploadedRows())));
    });
  });
});

// ------------------------------------------------------------ the agent's requests

// The rows a recorded read must give its owner, from the records it reads.
function expectedRows(req: RecordedRequest, records: Row[]): Row[] {
  let rows = records;
  let columns: string[] | null = null;
  let limit = Infinity;
  for (const [key, value] of req.params) {
    if (key === "select") columns = value.split(",").map((c) => c.trim());
    else if (key === "limit") limit = Number(value);
    else if (value.startsWith("eq.")) rows = rows.filter((r) => norm(r[key]) === norm(value.slice(3)));
    else if (value.startsWith("in.")) {
      const wanted = parseList(value.slice(3)).map(norm);
      rows = rows.filter((r) => wanted.includes(norm(r[key])));
    }
  }
  return rows.slice(0, limit).map((r) =>
    Object.fromEntries((columns ?? Object.keys(r)).map((c) => [c, r[c] ?? null]))
  );
}

Deno.test("the agent's upload: its owner's requests find and store the owner's rows, nobody else's", async () => {
  await withProject(async (p) => {
    await p.migrate(await migrations());
    const other = crypto.randomUUID();
    const asOther: Caller = { role: "authenticated", sub: other };
    await p.addUser(OWNER, recording.email);
    await p.addUser(other, "other@example.com");

    // Signing up made each user's profile, readable by that user alone.
    for (const [user, email] of [[OWNER, recording.email], [other, "other@example.com"]]) {
      const seen = await p.as(
        { role: "authenticated", sub: user },
        (tx) => tx`select id, email from public.profiles`,
      );
      assert.deepEqual([...seen], [{ id: user, email }]);
    }

    await seedOwner(p, OWNER);
    // The other user keeps records of the same names and uploaded rows of the
    // same starts: none of it may reach the owner's lookups.
    const otherProject = crypto.randomUUID();
    await p.as(asOther, async (tx) => {
      const client = crypto.randomUUID();
      await tx`insert into public.clients (id, user_id, name, hourly_rate) values (${client}, ${other}, 'Acme', 999)`;
      for (const project of recording.seed.projects) {
        await tx`insert into public.projects (id, user_id, name, client_id)
                 values (${otherProject}, ${other}, ${project.name as string}, ${client})`;
      }
      const rows = uploadedRows().map((r) => ({
        ...r,
        user_id: other,
        project_id: r.project_id ? otherProject : null,
      }));
      await replay(tx, insertOf("sessions", rows));
    });

    const records: Record<string, Row[]> = {
      projects: recording.seed.projects,
      clients: recording.seed.clients,
      profiles: recording.seed.profiles,
      sessions: [],
      insights: [],
    };
    const kinds = new Set<string>();
    for (const req of recording.requests) {
      const table = tableOf(req);
      const what = `${req.method} ${table} ${JSON.stringify(req.params)}`;
      kinds.add(`${req.method} ${table}`);
      if (req.method === "POST") {
        await p.as(asOwner, (tx) => replay(tx, req));
        records[table].push(...(Array.isArray(req.body) ? req.body : [req.body]) as Row[]);
        assert.equal(
          await sqlstate(p.as(asOther, (tx) => replay(tx, req))),
          "42501",
          `${what} by another user`,
        );
      } else {
        const got: unknown[] = await p.as(asOwner, (tx) => replay(tx, req));
        assert.deepEqual(normRows(got), normRows(expectedRows(req, records[table])), what);
        assert.deepEqual(await p.as(asOther, (tx) => replay(tx, req)), [], `${what} by another user`);
      }
      assert.equal(await sqlstate(p.as(anon, (tx) => replay(tx, req))), "42501", `${what} without a user`);
    }
    // The recording holds every request an upload makes.
    assert.deepEqual([...kinds].sort(), [
      "GET clients",
      "GET profiles",
      "GET projects",
      "GET sessions",
      "POST insights",
      "POST sessions",
    ]);
    // The lookups found something: the owner's project, client and rate priced rows.
    assert.ok(uploadedRows().some((r) => r.project_id !== null && r.billable_amount !== null));

    // What PostgreSQL stored is what the test backend stored, value by value.
    for (const table of ["sessions", "insights"] as const) {
      const stored: unknown[] = await p.as(asOwner, (tx) =>
        replay(tx, {
          method: "GET",
          path: `/rest/v1/${table}`,
          params: [],
          prefer: "",
          body: null,
        }));
      assert.deepEqual(
        normRows(stored, ["id", "created_at"]),
        normRows(recording.stored[table], ["id", "created_at"]),
        table,
      );
    }

    // Nor can the owner hand a row to another user or reach theirs.
    const moved = p.as(asOwner, (tx) => tx`update public.sessions set user_id = ${other}`);
    assert.equal(await sqlstate(moved), "42501");
    const reached = await p.as(
      asOwner,
      (tx) => tx`delete from public.sessions where user_id = ${other} returning id`,
    );
    assert.equal(reached.length, 0);
    const theirs = await p.as(
      asOwner,
      (tx) => tx`select count(*)::int as n from public.projects where id = ${otherProject}`,
    );
    assert.equal(theirs[0].n, 0);
  });
});

// ------------------------------------------------------------ refused rows

Deno.test("a malformed row is refused, with its batch, for what it holds", async () => {
  await withProject(async (p) => {
    await p.migrate(await migrations());
    const other = crypto.randomUUID();
    await p.addUser(OWNER, recording.email);
    await p.addUser(other, "other@example.com");
    await seedOwner(p, OWNER);
    const theirProject = crypto.randomUUID();
    await p.admin`insert into public.projects (id, user_id, name) values (${theirProject}, ${other}, 'api')`;

    const good = uploadedRows().find((r) => r.project_id !== null)!;
    const cases: [string, (r: Row) => void, string][] = [
      ["a count that is text", (r) => (r.duration_minutes = "twelve"), "22P02"],
      ["a count with a fraction", (r) => (r.hour_of_day = 3.5), "22P02"],
      ["a user id that is not a UUID", (r) => (r.user_id = "me"), "22P02"],
      ["a start that is not a time", (r) => (r.started_at = "soon"), "22007"],
      ["an amount too large", (r) => (r.billable_amount = 123456789.5), "22003"],
      ["no project name", (r) => delete r.project_name, "23502"],
      ["a null idle count", (r) => (r.idle_minutes = null), "23502"],
      ["no files list", (r) => (r.files_modified = null), "23502"],
      ["an unknown status", (r) => (r.status = "running"), "23514"],
      ["week 54", (r) => (r.week_number = 54), "23514"],
      ["a negative duration", (r) => (r.duration_minutes = -1), "23514"],
      ["hour 24", (r) => (r.hour_of_day = 24), "23514"],
      ["a project of no one", (r) => (r.project_id = crypto.randomUUID()), "23503"],
      ["another user's project", (r) => (r.project_id = theirProject), "23503"],
    ];
    const count = async () =>
      (await p.as(asOwner, (tx) => tx`select count(*)::int as n from public.sessions`))[0].n;
    for (const [name, spoil, code] of cases) {
      const bad = structuredClone(good);
      spoil(bad);
      const got = await sqlstate(p.as(asOwner, (tx) => replay(tx, insertOf("sessions", [good, bad]))));
      assert.equal(got, code, name);
      // The agent splits a batch refused for its content (not for the
      // caller's rights, class 42) until the bad row stands alone.
      assert.ok(/^2[23]/.test(got), `${name}: ${got} reads as a refusal of the row`);
      assert.equal(await count(), 0, `${name}: nothing of the batch is stored`);
    }
    await p.as(asOwner, (tx) => replay(tx, insertOf("sessions", [good])));
    assert.equal(await count(), 1);
  });
});

Deno.test("removing a client or a project keeps the rows that named it", async () => {
  await withProject(async (p) => {
    await p.migrate(await migrations());
    await p.addUser(OWNER, recording.email);
    await seedOwner(p, OWNER);
    await p.as(asOwner, (tx) => replay(tx, insertOf("sessions", uploadedRows())));
    const project = recording.seed.projects[0];
    await p.as(asOwner, async (tx) => {
      await tx`delete from public.clients where id = ${project.client_id as string}`;
      const [left] = await tx`select client_id, user_id from public.projects where id = ${project
        .id as string}`;
      assert.deepEqual({ ...left }, { client_id: null, user_id: OWNER });
      await tx`delete from public.projects where id = ${project.id as string}`;
      const rows = await tx`select project_id, user_id from public.sessions`;
      assert.equal(rows.length, uploadedRows().length);
      assert.ok(rows.every((r) => r.project_id === null && r.user_id === OWNER));
    });
  });
});

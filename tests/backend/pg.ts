// The throwaway cluster that tests/backend/run started: fresh databases laid
// out as a Supabase project, the migrations, and requests made as PostgREST
// makes them (a role and the caller's claims per transaction).
import postgres from "npm:postgres@3.4.8";

export type Sql = ReturnType<typeof postgres>;

export function connect(user: string, database: string): Sql {
  const dir = Deno.env.get("PGHOST");
  if (!dir) throw new Error("PGHOST is not set: run the tests through tests/backend/run");
  return postgres({
    path: `${dir}/.s.PGSQL.${Deno.env.get("PGPORT") ?? "5432"}`,
    user,
    database,
    max: 1,
    onnotice: () => {},
    // Rows come back as the API sends them: JSON text, numbers as numbers.
    transform: { undefined: null },
  });
}

export interface Migration {
  name: string;
  sql: string;
}

export async function migrations(): Promise<Migration[]> {
  const dir = Deno.env.get("BACKEND_MIGRATIONS");
  if (!dir) throw new Error("BACKEND_MIGRATIONS is not set: run the tests through tests/backend/run");
  const out: Migration[] = [];
  for await (const entry of Deno.readDir(dir)) {
    if (entry.isFile && entry.name.endsWith(".sql")) {
      out.push({ name: entry.name, sql: await Deno.readTextFile(`${dir}/${entry.name}`) });
    }
  }
  // The CLI applies them in the order of their version prefix.
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

export type Caller = { role: "anon" } | { role: "authenticated"; sub: string } | {
  role: "service_role";
};

// One database as a new Supabase project has it, with its connections: the
// superuser (auth's side), the owner that runs the migrations, and the API's
// login.
export class Project {
  private constructor(
    readonly name: string,
    readonly admin: Sql,
    readonly owner: Sql,
    readonly api: Sql,
  ) {}

  private static count = 0;

  static async create(): Promise<Project> {
    const name = `project_${Deno.pid}_${Project.count++}`;
    const root = connect("supabase_admin", "postgres");
    try {
      await root.unsafe(`create database ${name} owner postgres`);
    } finally {
      await root.end();
    }
    const admin = connect("supabase_admin", name);
    await admin.unsafe(await Deno.readTextFile(new URL("./supabase_auth.sql", import.meta.url)));
    return new Project(name, admin, connect("postgres", name), connect("authenticator", name));
  }

  async migrate(list: Migration[]) {
    for (const m of list) {
      try {
        await this.owner.unsafe(m.sql);
      } catch (e) {
        throw new Error(`${m.name}: ${(e as Error).message}`);
      }
    }
  }

  // A sign-up: the auth service adds the user.
  async addUser(id: string, email: string) {
    await this.admin`insert into auth.users (id, email) values (${id}, ${email})`;
  }

  // Runs `fn` in one transaction as PostgREST runs a request of `caller`.
  async as<T>(caller: Caller, fn: (tx: Sql) => Promise<T>): Promise<T> {
    const claims = caller.role === "authenticated"
      ? { sub: caller.sub, role: caller.role, aud: "authenticated" }
      : { role: caller.role };
    return await this.api.begin(async (t) => {
      // The transaction's type lost its call signature in the driver's typings.
      const tx = t as unknown as Sql;
      await tx.unsafe(`set local role ${caller.role}`);
      await tx`select set_config('request.jwt.claims', ${JSON.stringify(claims)}, true)`;
      return await fn(tx);
    }) as T;
  }

  async close() {
    await Promise.all([this.admin.end(), this.owner.end(), this.api.end()]);
    const root = connect("supabase_admin", "postgres");
    try {
      await root.unsafe(`drop database ${this.name} with (force)`);
    } finally {
      await root.end();
    }
  }
}

// The SQLSTATE of a refused statement, or "" when it went through.
export async function sqlstate(p: Promise<unknown>): Promise<string> {
  try {
    await p;
    return "";
  } catch (e) {
    const code = (e as { code?: string }).code;
    if (!code) throw e;
    return code;
  }
}

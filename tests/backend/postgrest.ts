// A request the agent sent to the table API, as the test backend recorded it,
// made on PostgreSQL the way PostgREST makes it: reads as a select with the
// request's filters, inserts through json_populate_recordset with the first
// row's members as the column list.
import type { Sql } from "./pg.ts";

export interface RecordedRequest {
  method: string;
  path: string;
  params: [string, string][];
  prefer: string;
  body: unknown;
}

const IDENT = /^[a-z_][a-z0-9_]*$/;

function ident(name: string): string {
  if (!IDENT.test(name)) throw new Error(`not a column or table name: ${JSON.stringify(name)}`);
  return `"${name}"`;
}

export function tableOf(req: RecordedRequest): string {
  const m = /^\/rest\/v1\/([a-z_]+)$/.exec(req.path);
  if (!m) throw new Error(`not a table request: ${req.path}`);
  return m[1];
}

// The values of `(a,"b,c","d\"e")`.
export function parseList(text: string): string[] {
  if (!text.startsWith("(") || !text.endsWith(")")) throw new Error(`not a list: ${text}`);
  const inner = text.slice(1, -1);
  const out: string[] = [];
  let cur = "";
  let quoted = false;
  let wasQuoted = false;
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if (c === '"') {
      quoted = !quoted;
      wasQuoted = true;
    } else if (c === "\\" && quoted && i + 1 < inner.length) {
      cur += inner[++i];
    } else if (c === "," && !quoted) {
      out.push(wasQuoted ? cur : cur.trim());
      cur = "";
      wasQuoted = false;
    } else {
      cur += c;
    }
  }
  out.push(wasQuoted ? cur : cur.trim());
  return out;
}

function select(tx: Sql, table: string, params: [string, string][]): Promise<unknown[]> {
  let columns = "*";
  let limit = "";
  let offset = "";
  let order = "";
  const where: string[] = [];
  const values: unknown[] = [];
  for (const [key, value] of params) {
    if (key === "select") {
      columns = value.split(",").map((c) => ident(c.trim())).join(", ");
    } else if (key === "limit") {
      if (!/^\d+$/.test(value)) throw new Error(`limit ${value}`);
      limit = ` limit ${value}`;
    } else if (key === "offset") {
      if (!/^\d+$/.test(value)) throw new Error(`offset ${value}`);
      offset = ` offset ${value}`;
    } else if (key === "order") {
      order = " order by " + value.split(",").map((term) => {
        const [column, direction = "asc"] = term.trim().split(".");
        if (direction !== "asc" && direction !== "desc") throw new Error(`order ${term}`);
        return `${ident(column)} ${direction}`;
      }).join(", ");
    } else if (/^(gte|lte|gt|lt)\./.test(value)) {
      const dot = value.indexOf(".");
      const op = { gte: ">=", lte: "<=", gt: ">", lt: "<" }[value.slice(0, dot)];
      values.push(value.slice(dot + 1));
      where.push(`${ident(key)} ${op} $${values.length}`);
    } else if (value.startsWith("eq.")) {
      values.push(value.slice(3));
      where.push(`${ident(key)} = $${values.length}`);
    } else if (value.startsWith("in.")) {
      values.push(parseList(value.slice(3)));
      where.push(`${ident(key)} = any($${values.length})`);
    } else {
      throw new Error(`a filter the replay does not know: ${key}=${value}`);
    }
  }
  const filter = where.length ? ` where ${where.join(" and ")}` : "";
  return tx.unsafe(
    `select coalesce(json_agg(r), '[]') as rows from ` +
      `(select ${columns} from public.${ident(table)}${filter}${order}${limit}${offset}) r`,
    values as never[],
  ).then((result) => (result[0] as unknown as { rows: unknown[] }).rows);
}

async function insert(tx: Sql, table: string, req: RecordedRequest): Promise<unknown[]> {
  const rows = Array.isArray(req.body) ? req.body : [req.body];
  const given = req.params.find(([k]) => k === "columns");
  const keys = given ? given[1].split(",").map((c) => c.trim()) : Object.keys(rows[0] ?? {});
  const list = keys.map(ident).join(", ");
  const t = `public.${ident(table)}`;
  const returning = req.prefer.includes("return=representation");
  const result = await tx.unsafe(
    `insert into ${t} (${list}) select ${list} from json_populate_recordset(null::${t}, $1::text::json)` +
      (returning ? " returning *" : ""),
    [JSON.stringify(rows)],
  );
  return returning ? [...result] : [];
}

// The rows a read gives, or [] for an insert without a representation.
export function replay(tx: Sql, req: RecordedRequest): Promise<unknown[]> {
  const table = tableOf(req);
  if (req.method === "GET") return select(tx, table, req.params);
  if (req.method === "POST") return insert(tx, table, req);
  throw new Error(`a method the replay does not know: ${req.method}`);
}

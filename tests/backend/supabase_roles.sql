-- The roles of a Supabase project, once per cluster: the API's roles, the
-- login PostgREST switches from, and `postgres`, which owns the tables and
-- runs the migrations without being a superuser.
create role anon nologin noinherit;
create role authenticated nologin noinherit;
create role service_role nologin noinherit bypassrls;
create role authenticator login noinherit;
grant anon, authenticated, service_role to authenticator;
create role supabase_auth_admin nologin noinherit;
create role postgres login createrole;
grant anon, authenticated, service_role to postgres;

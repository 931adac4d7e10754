-- The tables the Pemberlux agent uploads to and looks its rates up in, each
-- under row-level security: a signed-in user reads and writes only their own
-- rows, the anonymous role reaches nothing.
--
-- Safe to run more than once (the SQL editor, a project that already has some
-- of these tables): every statement checks what is there first.

-- ---------------------------------------------------------------- profiles
-- One row per user, made when the user signs up.
create table if not exists public.profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  email text,
  default_hourly_rate numeric(10, 2),
  created_at timestamptz not null default now()
);

-- ---------------------------------------------------------------- clients
create table if not exists public.clients (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  name text not null,
  hourly_rate numeric(10, 2),
  created_at timestamptz not null default now(),
  -- The target of the projects' key, which keeps a project to its owner's clients.
  constraint clients_id_user_id_key unique (id, user_id)
);

-- ---------------------------------------------------------------- projects
-- Named as the agent names the project folder; the upload prices each row
-- from the project's client, else from the profile.
create table if not exists public.projects (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  name text not null,
  client_id uuid,
  is_billable boolean default true,
  created_at timestamptz not null default now(),
  constraint projects_user_id_name_key unique (user_id, name),
  constraint projects_id_user_id_key unique (id, user_id),
  -- A project names only a client of its own user; deleting the client
  -- leaves the project without one.
  constraint projects_client_id_fkey foreign key (client_id, user_id)
    references public.clients (id, user_id) on delete set null (client_id)
);

-- ---------------------------------------------------------------- sessions
-- One row per milestone of a work session, as the agent uploads it. Each row
-- describes the session from its start to the moment it was written.
create table if not exists public.sessions (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  project_name text not null,
  status text not null
    check (status in ('started', 'still_working', 'switched', 'hotfix', 'deep_work', 'paused')),
  started_at timestamptz not null,
  duration_minutes integer check (duration_minutes >= 0),
  idle_minutes integer not null check (idle_minutes >= 0),
  active_minutes integer check (active_minutes >= 0),
  file_saves_count integer not null check (file_saves_count >= 0),
  files_modified jsonb not null,
  primary_language text,
  week_number integer not null check (week_number between 1 and 53),
  year integer not null,
  hour_of_day integer not null check (hour_of_day between 0 and 23),
  day_of_week integer not null check (day_of_week between 0 and 6),
  billable_amount numeric(10, 2),
  agent_version text,
  device_id text,
  project_identity text,
  project_id uuid,
  is_billable boolean,
  created_at timestamptz not null default now(),
  -- A row names only a project of its own user; deleting the project keeps
  -- the row without it.
  constraint sessions_project_id_fkey foreign key (project_id, user_id)
    references public.projects (id, user_id) on delete set null (project_id)
);

-- The dashboard's usual reads: a user's rows by time, and by project. The
-- first also serves the agent's check for rows it sent before.
create index if not exists sessions_user_id_started_at_idx
  on public.sessions (user_id, started_at desc);
create index if not exists sessions_user_id_project_id_idx
  on public.sessions (user_id, project_id);
create index if not exists sessions_user_id_project_name_idx
  on public.sessions (user_id, project_name);
create index if not exists projects_user_id_client_id_idx
  on public.projects (user_id, client_id);

-- ---------------------------------------------------------------- insights
-- Short texts about how the user works: written by the agent at milestones,
-- and weekly by the generate-insight function.
create table if not exists public.insights (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  type text not null,
  content text not null,
  created_at timestamptz not null default now()
);

create index if not exists insights_user_id_created_at_idx
  on public.insights (user_id, created_at desc);

-- ---------------------------------------------------------------- sign-up
-- A profile for every new user. Runs as the table owner: the new user has
-- no session yet.
create or replace function public.pemberlux_create_profile()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
  insert into public.profiles (id, email)
  values (new.id, new.email)
  on conflict (id) do nothing;
  return new;
end;
$$;

-- Not a function anyone calls through the API.
revoke all on function public.pemberlux_create_profile() from public, anon, authenticated;

-- Created once: replacing it would need ownership of auth.users, which the
-- project's owner does not have.
do $$
begin
  if not exists (
    select 1 from pg_trigger
    where tgname = 'pemberlux_create_profile' and tgrelid = 'auth.users'::regclass
  ) then
    create trigger pemberlux_create_profile
      after insert on auth.users
      for each row execute function public.pemberlux_create_profile();
  end if;
end;
$$;

-- Users who signed up before this migration get their profile now.
insert into public.profiles (id, email)
select id, email from auth.users
on conflict (id) do nothing;

-- ---------------------------------------------------------------- access
-- Signed-in users reach the tables, row-level security picks their rows;
-- the anonymous key reaches nothing.
revoke all on table public.profiles, public.clients, public.projects, public.sessions,
  public.insights from anon;
grant select, insert, update, delete on table public.clients, public.projects,
  public.sessions, public.insights to authenticated;
-- A profile is made at sign-up and removed with its user.
revoke delete on table public.profiles from authenticated;
grant select, insert, update on table public.profiles to authenticated;
grant all on table public.profiles, public.clients, public.projects, public.sessions,
  public.insights to service_role;

alter table public.profiles enable row level security;
alter table public.clients enable row level security;
alter table public.projects enable row level security;
alter table public.sessions enable row level security;
alter table public.insights enable row level security;

-- auth.uid() in a sub-select: evaluated once per statement, not per row.
drop policy if exists "profiles: own row" on public.profiles;
create policy "profiles: own row" on public.profiles
  for all to authenticated
  using (id = (select auth.uid()))
  with check (id = (select auth.uid()));

drop policy if exists "clients: own rows" on public.clients;
create policy "clients: own rows" on public.clients
  for all to authenticated
  using (user_id = (select auth.uid()))
  with check (user_id = (select auth.uid()));

drop policy if exists "projects: own rows" on public.projects;
create policy "projects: own rows" on public.projects
  for all to authenticated
  using (user_id = (select auth.uid()))
  with check (user_id = (select auth.uid()));

drop policy if exists "sessions: own rows" on public.sessions;
create policy "sessions: own rows" on public.sessions
  for all to authenticated
  using (user_id = (select auth.uid()))
  with check (user_id = (select auth.uid()));

drop policy if exists "insights: own rows" on public.insights;
create policy "insights: own rows" on public.insights
  for all to authenticated
  using (user_id = (select auth.uid()))
  with check (user_id = (select auth.uid()));

-- The minutes a row is billed for, apart from its duration. Agents that find
-- the column missing upload without it and say to run this migration.
alter table public.sessions
  add column if not exists billable_minutes integer check (billable_minutes >= 0);

-- The task store: tasks, their dependencies, the processing computers, the
-- server lease and the system-wide settings, in a schema of its own beside
-- public.processing_parameters. Each migration runs in one transaction and
-- ends by recording its own number.

CREATE SCHEMA zrpp;

-- One row: the number of the last migration applied.
CREATE TABLE zrpp.store_version (
    one_row boolean PRIMARY KEY DEFAULT true CHECK (one_row),
    version integer NOT NULL CHECK (version >= 0)
);
INSERT INTO zrpp.store_version (version) VALUES (0);

-- Task IDs are unsigned 32-bit and never reused: no cycle, and a rolled-back
-- post loses its number.
CREATE SEQUENCE zrpp.task_id_seq AS bigint MINVALUE 1 MAXVALUE 4294967295 NO CYCLE;

CREATE TABLE zrpp.tasks (
    id bigint PRIMARY KEY CHECK (id BETWEEN 1 AND 4294967295),
    name text NOT NULL,
    details text NOT NULL,
    block_description text NOT NULL,
    exe text NOT NULL,
    exe_params text NOT NULL,
    params text NOT NULL,                 -- the parameters tree as x-ini text
    priority integer NOT NULL,
    group_id numeric(20, 0) NOT NULL CHECK (group_id BETWEEN 0 AND 18446744073709551615),
    multithreading integer NOT NULL,
    profile text NOT NULL,
    owner_name text NOT NULL,
    state text NOT NULL CHECK (state IN ('waiting', 'ready', 'starting', 'running', 'finished', 'failed', 'cancelled')),
    progress double precision NOT NULL DEFAULT 0 CHECK (progress BETWEEN 0 AND 1),
    computer text,
    attempt integer NOT NULL DEFAULT 0 CHECK (attempt >= 0),
    created_at timestamptz NOT NULL DEFAULT now(),
    ready_at timestamptz,
    started_at timestamptz,
    ended_at timestamptz,
    exit_status integer,
    reason text,
    output_tail text,
    unfinished_parents integer NOT NULL DEFAULT 0 CHECK (unfinished_parents >= 0),
    stop_request text CHECK (stop_request IN ('cancel', 'delete'))
);

-- Exactly the shape of the claim: ready rows by priority, then by ID.
CREATE INDEX tasks_ready ON zrpp.tasks (priority DESC, id) WHERE state = 'ready';
CREATE INDEX tasks_group ON zrpp.tasks (group_id);

CREATE TABLE zrpp.task_edges (
    parent bigint NOT NULL REFERENCES zrpp.tasks (id) ON DELETE CASCADE,
    child bigint NOT NULL REFERENCES zrpp.tasks (id) ON DELETE CASCADE,
    PRIMARY KEY (parent, child),
    CHECK (parent <> child)
);
CREATE INDEX task_edges_child ON zrpp.task_edges (child);

CREATE TABLE zrpp.computers (
    id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name text NOT NULL UNIQUE,
    comp_type integer NOT NULL DEFAULT 1,
    cores integer NOT NULL DEFAULT 1,
    max_tasks integer NOT NULL DEFAULT 0 CHECK (max_tasks >= 0),
    zr_version text NOT NULL DEFAULT '',
    zr_build integer NOT NULL DEFAULT 0,
    heartbeat timestamptz,
    incarnation bigint,
    enabled boolean NOT NULL DEFAULT true
);

-- One row: the server that orders starts, while its lease lasts.
CREATE TABLE zrpp.leader_lease (
    one_row boolean PRIMARY KEY DEFAULT true CHECK (one_row),
    holder text,
    incarnation bigint,
    expires_at timestamptz
);
INSERT INTO zrpp.leader_lease (holder) VALUES (NULL);

-- System-wide settings; times in milliseconds.
CREATE TABLE zrpp.system_settings (
    key text PRIMARY KEY,
    value bigint NOT NULL,
    CHECK (CASE key
        WHEN 'attempt_limit' THEN value >= 1
        WHEN 'retention' THEN value = 0 OR value >= 100
        WHEN 'default_run_time_limit' THEN value = 0 OR value >= 100
        WHEN 'heartbeat_interval' THEN value >= 100
        WHEN 'lost_computer_time' THEN value >= 100
        WHEN 'server_lease' THEN value >= 100
        WHEN 'stop_grace_time' THEN value >= 100
        WHEN 'wait_query_interval' THEN value >= 100
        ELSE false END)
);
INSERT INTO zrpp.system_settings (key, value) VALUES
    ('heartbeat_interval', 2000),
    ('lost_computer_time', 15000),
    ('server_lease', 10000),
    ('stop_grace_time', 5000),
    ('wait_query_interval', 250),
    ('attempt_limit', 3),
    ('retention', 0),
    ('default_run_time_limit', 0);

-- Fails the waiting dependents of `parents`, then theirs, level by level, in
-- batches: each failed task's reason names the task it waited for ("dependency
-- 12 <what>" on the first level, "dependency 15 failed" below it). Returns how
-- many tasks it failed.
CREATE FUNCTION zrpp.fail_dependents(parents bigint[], what text, batch integer DEFAULT 1000)
RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    total bigint := 0;
    level bigint[] := parents;
    next_level bigint[];
    failed bigint[];
    verb text := what;
BEGIN
    WHILE cardinality(level) > 0 LOOP
        next_level := '{}';
        LOOP
            WITH victims AS (
                SELECT e.child, min(e.parent) AS parent
                  FROM zrpp.task_edges e JOIN zrpp.tasks c ON c.id = e.child
                 WHERE e.parent = ANY (level) AND c.state = 'waiting'
                 GROUP BY e.child
                 LIMIT batch
            ), done AS (
                UPDATE zrpp.tasks t
                   SET state = 'failed', ended_at = now(), ready_at = NULL,
                       reason = format('dependency %s %s', v.parent, verb)
                  FROM victims v
                 WHERE t.id = v.child AND t.state = 'waiting'
                RETURNING t.id
            )
            SELECT coalesce(array_agg(id), '{}') INTO failed FROM done;
            EXIT WHEN cardinality(failed) = 0;
            next_level := next_level || failed;
            total := total + cardinality(failed);
        END LOOP;
        level := next_level;
        verb := 'failed';
    END LOOP;
    RETURN total;
END
$$;

UPDATE zrpp.store_version SET version = 1;

-- Retries, the attempt history, and what a person may do to a task before it
-- runs: hold it, release it, requeue it when it failed, change its priority.
--
-- The attempt number (tasks.attempt) is the fencing token of every write of
-- a run: it grows by one with every start that is ordered and never goes
-- back, whatever happens to the start (a hand-back, a drain, a requeue).
-- Two budgets count apart from it:
--   retries        per task (posted; NULL: the setting default_retries): how
--                  many failed runs are run again; retries_used counts them.
--                  A failed run is the worker's own failure (an exit status
--                  other than 0, a signal the system did not send, a
--                  reported failure), never what the system did to the run
--                  (cancel, time limit, lease, clean stop): the daemon says
--                  which it was.
--   attempt_limit  (setting) the starts lost with their computer or not
--                  reported running in time; lost_attempts counts them.
-- Hand-backs, of any kind, count in neither. A failed run that has a retry
-- left makes the task ready again at retry_at:
--   retry_delay * 2^retries_used times a random factor in [1, 2), at most
--   retry_delay_max
-- and its dependents keep waiting: they fail only after its last attempt.

ALTER TABLE zrpp.tasks
    ADD COLUMN retries integer NOT NULL DEFAULT 0 CHECK (retries BETWEEN 0 AND 1000),
    ADD COLUMN retries_used integer NOT NULL DEFAULT 0 CHECK (retries_used >= 0),
    ADD COLUMN lost_attempts integer NOT NULL DEFAULT 0 CHECK (lost_attempts >= 0),
    ADD COLUMN retry_at timestamptz,  -- a retry's start is not ordered before this
    ADD COLUMN held boolean NOT NULL DEFAULT false,  -- no start is ordered while held
    ADD COLUMN held_by name;

-- What the old arithmetic (attempt - fault_hand_backs) counted, less the
-- present attempt of a task that has one going or ended.
UPDATE zrpp.tasks t
   SET lost_attempts = greatest(t.attempt - t.fault_hand_backs - CASE WHEN t.state IN ('waiting', 'ready') THEN 0 ELSE 1 END, 0)
 WHERE t.attempt > 0;

-- One row per start ordered: where, when, and how it ended.
CREATE TABLE zrpp.attempts (
    task_id bigint NOT NULL REFERENCES zrpp.tasks (id) ON DELETE CASCADE,
    attempt integer NOT NULL CHECK (attempt >= 1),
    computer text,
    ordered_at timestamptz,
    started_at timestamptz,
    ended_at timestamptz,
    outcome text NOT NULL CHECK (outcome IN ('running', 'finished', 'failed', 'cancelled', 'time limit', 'handed back',
                                             'fault hand-back', 'lost', 'start time-out', 'lease', 'deleted')),
    exit_status integer,
    exit_signal integer,
    reason text,
    output_tail text,
    PRIMARY KEY (task_id, attempt)
);
ALTER TABLE zrpp.attempts SET (autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 500,
                               autovacuum_vacuum_insert_scale_factor = 0.05, autovacuum_analyze_scale_factor = 0.05);

-- The present attempt of each task that has one going or ended; how the
-- earlier ones went was never kept.
INSERT INTO zrpp.attempts (task_id, attempt, computer, ordered_at, started_at, ended_at, outcome, exit_status, reason,
                           output_tail)
SELECT t.id, t.attempt, t.computer, t.ordered_at, t.started_at, t.ended_at,
       CASE WHEN t.state IN ('starting', 'running') THEN 'running' ELSE t.state END, t.exit_status, t.reason,
       t.output_tail
  FROM zrpp.tasks t
 WHERE t.attempt > 0 AND t.state IN ('starting', 'running', 'finished', 'failed', 'cancelled');

-- The server's next pass is due at the earliest of these.
CREATE INDEX tasks_retry_at ON zrpp.tasks (retry_at) WHERE state = 'ready' AND retry_at IS NOT NULL;

ALTER TABLE zrpp.system_settings DROP CONSTRAINT system_settings_value_check;
ALTER TABLE zrpp.system_settings ADD CONSTRAINT system_settings_value_check CHECK (CASE key
    WHEN 'attempt_limit' THEN value >= 1
    WHEN 'retention' THEN value = 0 OR value >= 100
    WHEN 'audit_retention' THEN value = 0 OR value >= 100
    WHEN 'default_run_time_limit' THEN value = 0 OR value >= 100
    WHEN 'heartbeat_interval' THEN value >= 100
    WHEN 'lost_computer_time' THEN value >= 100
    WHEN 'run_lease' THEN value >= 100
    WHEN 'server_lease' THEN value >= 100
    WHEN 'stop_grace_time' THEN value >= 100
    WHEN 'wait_query_interval' THEN value >= 100
    WHEN 'submitter_priority_cap' THEN value BETWEEN -2147483648 AND 2147483647
    WHEN 'black_hole_starts' THEN value BETWEEN 0 AND 1000
    WHEN 'max_params_size' THEN value BETWEEN 4096 AND 1073741823
    WHEN 'default_retries' THEN value BETWEEN 0 AND 1000
    -- A retry_delay above retry_delay_max is clamped, not refused.
    WHEN 'retry_delay' THEN value >= 100
    WHEN 'retry_delay_max' THEN value >= 100
    ELSE false END);
INSERT INTO zrpp.system_settings (key, value) VALUES
    ('default_retries', 0),
    ('retry_delay', 1000),
    ('retry_delay_max', 300000);

-- A ready task that is released may start now: the server hears of it.
CREATE TRIGGER tasks_released_notify AFTER UPDATE OF held ON zrpp.tasks
    FOR EACH ROW WHEN (NEW.state = 'ready' AND OLD.held AND NOT NEW.held) EXECUTE FUNCTION zrpp.notify_server();

-- ---------------------------------------------------------------------------
-- Internal steps.

-- The delay before retry number `used` + 1, in milliseconds: between
-- retry_delay and retry_delay_max whatever the jitter.
CREATE FUNCTION zrpp.retry_delay(used integer) RETURNS double precision
LANGUAGE sql VOLATILE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT least(zrpp.setting('retry_delay_max')::double precision,
                 zrpp.setting('retry_delay') * power(2::double precision, least(used, 1000)) * (1 + random()))
$$;

-- Ends the attempt rows of `ids` (their present attempts) that are still
-- going, with `how`.
CREATE FUNCTION zrpp.end_attempts(ids bigint[], how text, why text) RETURNS void
LANGUAGE sql SET search_path = zrpp, pg_catalog, pg_temp AS $$
    UPDATE zrpp.attempts a SET outcome = how, ended_at = now(), reason = coalesce(why, a.reason)
      FROM zrpp.tasks t
     WHERE t.id = ANY (ids) AND a.task_id = t.id AND a.attempt = t.attempt AND a.outcome = 'running'
$$;

-- Released as before, with the loss counted in lost_attempts, which
-- attempt_limit bounds, and written into the attempt's row.
CREATE OR REPLACE FUNCTION zrpp.release_runs(late boolean, computer_name text, start_timeout bigint,
                                             OUT again integer, OUT failed integer)
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    attempt_limit integer := zrpp.setting('attempt_limit');
    failed_ids bigint[];
BEGIN
    WITH taken AS (
        SELECT t.id, t.computer AS was_on, t.attempt AS was_attempt,
               t.no_retry OR t.lost_attempts + 1 >= attempt_limit AS final
          FROM zrpp.tasks t LEFT JOIN zrpp.computers c ON c.name = t.computer
         WHERE t.state IN ('starting', 'running')
           AND CASE WHEN late
               THEN t.state = 'starting' AND t.ordered_at < now() - start_timeout * interval '1 millisecond'
               ELSE (computer_name = '' OR t.computer = computer_name)
                    AND (c.id IS NULL OR c.heartbeat IS NULL
                         OR c.heartbeat < statement_timestamp() - zrpp.lost_after(c)) END
           FOR UPDATE OF t SKIP LOCKED
    ), released AS (
        UPDATE zrpp.tasks t
           SET state = CASE WHEN taken.final THEN 'failed' ELSE 'ready' END,
               lost_attempts = t.lost_attempts + 1,
               reason = CASE WHEN taken.final
                             THEN format('%s: %s %s (%s)',
                                         CASE WHEN late THEN 'start time-out' ELSE 'computer lost' END, taken.was_on,
                                         CASE WHEN late
                                              THEN format('did not report it running within %s ms', start_timeout)
                                              ELSE 'stopped answering' END,
                                         CASE WHEN t.no_retry THEN 'posted with no retry'
                                              ELSE format('attempt %s of %s', t.lost_attempts + 1, attempt_limit) END)
                             ELSE t.reason END,
               computer = CASE WHEN taken.final THEN t.computer END,
               earlier_computers = CASE WHEN taken.final THEN t.earlier_computers
                                        ELSE t.earlier_computers || taken.was_on END,
               ended_at = CASE WHEN taken.final THEN now() END,
               ready_at = CASE WHEN taken.final THEN t.ready_at ELSE now() END,
               progress = CASE WHEN taken.final THEN t.progress ELSE 0 END,
               started_at = CASE WHEN taken.final THEN t.started_at END,
               ordered_at = NULL
          FROM taken
         WHERE t.id = taken.id
        RETURNING t.id, t.state, taken.was_attempt
    ), recorded AS (
        UPDATE zrpp.attempts a SET outcome = CASE WHEN late THEN 'start time-out' ELSE 'lost' END, ended_at = now()
          FROM released r
         WHERE a.task_id = r.id AND a.attempt = r.was_attempt AND a.outcome = 'running'
    )
    SELECT count(*) FILTER (WHERE r.state = 'ready'),
           coalesce(array_agg(r.id) FILTER (WHERE r.state = 'failed'), '{}')
      INTO again, failed_ids FROM released r;
    failed := cardinality(failed_ids);
    IF failed > 0 THEN
        PERFORM zrpp.fail_dependents(failed_ids, 'failed');
    END IF;
END
$$;

-- Drains as before; the starts ordered onto the computer go back with
-- their attempts kept.
CREATE OR REPLACE FUNCTION zrpp.drain_computer(computer_name text, kind text, reason text) RETURNS boolean
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    handed bigint[];
BEGIN
    UPDATE zrpp.computers c SET drain_reason = left(reason, 2000), drained_at = now(), drain_kind = kind
     WHERE c.name = computer_name
       AND (c.drain_kind IS NULL OR (kind = 'black hole' AND c.drain_kind <> 'black hole'));
    IF NOT FOUND THEN
        RETURN false;
    END IF;
    INSERT INTO zrpp.audit (action, target, detail) VALUES ('computer drain', 'computer ' || computer_name, reason);
    SELECT coalesce(array_agg(t.id), '{}') INTO handed FROM zrpp.tasks t
     WHERE t.computer = computer_name AND t.state = 'starting';
    PERFORM zrpp.end_attempts(handed, 'handed back', 'its computer was drained');
    UPDATE zrpp.tasks t SET state = 'ready', computer = NULL, ordered_at = NULL, ready_at = now()
     WHERE t.id = ANY (handed);
    RETURN true;
END
$$;

-- ---------------------------------------------------------------------------
-- Submitters.

-- Stores one task and its edges, as before, with its retries (NULL: the
-- setting default_retries; 0 for a task posted with no retry, which may not
-- ask for any). Refusals as before, and 22023 for retries out of 0..1000.
CREATE FUNCTION zrpp.post_task(task_name text, task_details text, task_block_description text, task_exe text,
                               task_exe_params text, task_params text, task_priority integer, task_group numeric,
                               task_multithreading integer, task_profile text, task_owner_name text,
                               parents bigint[], task_no_retry boolean, task_run_time_limit bigint,
                               task_retries integer DEFAULT NULL)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    cap bigint;
    wanted bigint[];
    present bigint[];
    missing bigint;
    unfinished integer := 0;
    failed_reason text;
    new_state text;
    new_id bigint;
BEGIN
    cap := zrpp.setting('submitter_priority_cap');
    IF task_priority > cap AND NOT zrpp.has_kind('operator') THEN
        RAISE EXCEPTION 'its priority % is above %, the highest a submitter may give (system setting submitter_priority_cap; an operator may give any)',
            task_priority, cap USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF task_retries NOT BETWEEN 0 AND 1000 THEN
        RAISE EXCEPTION 'a task may be retried 0 to 1000 times, not %', task_retries
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF task_no_retry AND task_retries > 0 THEN
        RAISE EXCEPTION 'a task posted with no retry cannot be retried % times', task_retries
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    task_retries := CASE WHEN task_no_retry THEN 0 ELSE coalesce(task_retries, zrpp.setting('default_retries')) END;

    IF cardinality(parents) > 0 THEN
        SELECT array_agg(DISTINCT p ORDER BY p) INTO wanted FROM unnest(parents) p;
        -- Shared locks keep each parent's state fixed until the edges are in:
        -- a parent that finishes meanwhile then counts this task down.
        WITH locked AS (
            SELECT t.id, t.state FROM zrpp.tasks t
             WHERE t.id = ANY (wanted) AND t.stop_request IS DISTINCT FROM 'delete'
             ORDER BY t.id FOR SHARE
        )
        SELECT coalesce(array_agg(l.id), '{}'),
               count(*) FILTER (WHERE l.state NOT IN ('finished', 'failed', 'cancelled')),
               (array_agg(format('dependency %s %s', l.id,
                                 CASE l.state WHEN 'failed' THEN 'failed' ELSE 'was cancelled' END) ORDER BY l.id)
                   FILTER (WHERE l.state IN ('failed', 'cancelled')))[1]
          INTO present, unfinished, failed_reason FROM locked l;
        SELECT w INTO missing FROM unnest(wanted) w WHERE w <> ALL (present) ORDER BY w LIMIT 1;
        IF missing IS NOT NULL THEN
            RAISE EXCEPTION '%', missing USING ERRCODE = 'ZR001';
        END IF;
    END IF;

    new_state := CASE WHEN failed_reason IS NOT NULL THEN 'failed' WHEN unfinished > 0 THEN 'waiting' ELSE 'ready' END;
    INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, group_id,
                            multithreading, profile, owner_name, owner_login, state, unfinished_parents, reason,
                            ready_at, ended_at, no_retry, run_time_limit, retries)
    VALUES (nextval('zrpp.task_id_seq'), task_name, task_details, task_block_description, task_exe, task_exe_params,
            task_params, task_priority, task_group, task_multithreading, task_profile, task_owner_name, session_user,
            new_state, unfinished, failed_reason,
            CASE WHEN new_state = 'ready' THEN now() END, CASE WHEN new_state = 'failed' THEN now() END,
            task_no_retry, task_run_time_limit, task_retries)
    RETURNING id INTO new_id;
    IF wanted IS NOT NULL THEN
        INSERT INTO zrpp.task_edges (parent, child) SELECT unnest(wanted), new_id;
    END IF;
    RETURN new_id;
END
$$;
DROP FUNCTION zrpp.post_task(text, text, text, text, text, text, integer, numeric, integer, text, text, bigint[],
                             boolean, bigint);

-- Cancels as before; a start cancelled before it ran ends its attempt too.
CREATE OR REPLACE FUNCTION zrpp.cancel_tasks(ids bigint[])
RETURNS TABLE (task_id bigint, outcome text, dependents bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    cancelled bigint[];
    stopping bigint[];
    failed bigint := 0;
BEGIN
    PERFORM zrpp.require_owner(ids, 'cancel', true);
    WITH c AS (
        UPDATE zrpp.tasks t SET state = 'cancelled', ended_at = now(), ready_at = NULL, retry_at = NULL,
                                reason = format('cancelled by %s', session_user)
         WHERE t.id = ANY (ids) AND t.state IN ('waiting', 'ready', 'starting') RETURNING t.id
    )
    SELECT coalesce(array_agg(c.id), '{}') INTO cancelled FROM c;
    IF cardinality(cancelled) > 0 THEN
        PERFORM zrpp.end_attempts(cancelled, 'cancelled', format('cancelled by %s', session_user));
        failed := zrpp.fail_dependents(cancelled, 'was cancelled');
    END IF;
    WITH s AS (
        UPDATE zrpp.tasks t SET stop_request = coalesce(t.stop_request, 'cancel'),
                                stop_requested_by = coalesce(t.stop_requested_by, session_user)
         WHERE t.id = ANY (ids) AND t.state = 'running' RETURNING t.id
    )
    SELECT coalesce(array_agg(s.id), '{}') INTO stopping FROM s;
    RETURN QUERY
    WITH outcomes AS (
        SELECT t.id, CASE WHEN t.id = ANY (cancelled) THEN 'cancelled'
                          WHEN t.id = ANY (stopping) THEN 'stopping' ELSE t.state END AS outcome
          FROM zrpp.tasks t WHERE t.id = ANY (ids)
    ), audited AS (
        INSERT INTO zrpp.audit (action, target, detail)
        SELECT 'cancel', 'task ' || o.id, o.outcome FROM outcomes o WHERE o.outcome IN ('cancelled', 'stopping')
    )
    SELECT o.id, o.outcome, failed FROM outcomes o ORDER BY o.id;
END
$$;

-- How each attempt of a task went, with its output: for the task's owner or
-- an operator. No row when there is no such attempt.
CREATE FUNCTION zrpp.attempt_output(task bigint, run_attempt integer)
RETURNS TABLE (outcome text, reason text, output_tail text, exit_status integer, exit_signal integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_owner(ARRAY[task], 'read the output of', false);
    RETURN QUERY SELECT a.outcome, a.reason, a.output_tail, a.exit_status, a.exit_signal FROM zrpp.attempts a
                  WHERE a.task_id = task AND a.attempt = run_attempt;
END
$$;

-- Holds tasks, all or none: no start is ordered for a held task; a waiting
-- one still becomes ready. One row per task of `ids` in the store: 'held'
-- for a waiting or ready task (held already or not), else its state.
CREATE FUNCTION zrpp.hold_tasks(ids bigint[])
RETURNS TABLE (task_id bigint, outcome text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_owner(ids, 'hold', true);
    RETURN QUERY
    WITH changed AS (
        UPDATE zrpp.tasks t SET held = true, held_by = session_user
         WHERE t.id = ANY (ids) AND t.state IN ('waiting', 'ready') AND NOT t.held RETURNING t.id, t.state
    ), audited AS (
        INSERT INTO zrpp.audit (action, target, detail) SELECT 'hold', 'task ' || c.id, c.state FROM changed c
    )
    SELECT t.id, CASE WHEN t.state IN ('waiting', 'ready') THEN 'held' ELSE t.state END
      FROM zrpp.tasks t WHERE t.id = ANY (ids) ORDER BY t.id;
END
$$;

-- Releases held tasks, all or none. One row per task of `ids` in the store:
-- 'released' or 'not held'.
CREATE FUNCTION zrpp.release_tasks(ids bigint[])
RETURNS TABLE (task_id bigint, outcome text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    released bigint[];
BEGIN
    PERFORM zrpp.require_owner(ids, 'release', true);
    WITH changed AS (
        UPDATE zrpp.tasks t SET held = false, held_by = NULL WHERE t.id = ANY (ids) AND t.held RETURNING t.id, t.state
    ), audited AS (
        INSERT INTO zrpp.audit (action, target, detail) SELECT 'release', 'task ' || c.id, c.state FROM changed c
    )
    SELECT coalesce(array_agg(c.id), '{}') INTO released FROM changed c;
    RETURN QUERY
    SELECT t.id, CASE WHEN t.id = ANY (released) THEN 'released' ELSE 'not held' END
      FROM zrpp.tasks t WHERE t.id = ANY (ids) ORDER BY t.id;
END
$$;

-- Puts failed or cancelled tasks back under their IDs, all or none: waiting
-- while a parent has not finished, else ready, their budgets whole again
-- and their attempt numbers kept. With `with_dependents`, the dependents
-- that failed because of them (their reasons name the task they waited for,
-- level by level) go back to waiting too. A task one of whose parents
-- failed or was cancelled and stays so is left as it is: it could only wait
-- for ever. A submitter may move only its own tasks, dependents included.
-- One row per task of `ids` in the store: 'requeued' or the state it was
-- left in; `dependents` is how many dependents moved.
CREATE FUNCTION zrpp.requeue_tasks(ids bigint[], with_dependents boolean)
RETURNS TABLE (task_id bigint, outcome text, dependents bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    moving bigint[];
    blocked bigint[];
    refused record;
BEGIN
    PERFORM zrpp.require_owner(ids, 'requeue', true);
    SELECT coalesce(array_agg(t.id), '{}') INTO moving FROM zrpp.tasks t
     WHERE t.id = ANY (ids) AND t.state IN ('failed', 'cancelled');
    IF with_dependents AND cardinality(moving) > 0 THEN
        WITH RECURSIVE down (id) AS (
            SELECT unnest(moving)
            UNION
            SELECT e.child FROM down d
              JOIN zrpp.task_edges e ON e.parent = d.id
              JOIN zrpp.tasks c ON c.id = e.child
             WHERE c.state = 'failed' AND c.reason LIKE format('dependency %s %%', d.id)
        )
        SELECT array_agg(d.id) INTO moving FROM down d;
        PERFORM 1 FROM zrpp.tasks t WHERE t.id = ANY (moving) ORDER BY t.id FOR UPDATE;
        SELECT coalesce(array_agg(t.id), '{}') INTO moving FROM zrpp.tasks t
         WHERE t.id = ANY (moving) AND t.state IN ('failed', 'cancelled');
    END IF;
    -- The parents' states stay fixed until the counts are in: one that
    -- finishes meanwhile then counts its requeued child down.
    PERFORM 1 FROM zrpp.task_edges e JOIN zrpp.tasks p ON p.id = e.parent
     WHERE e.child = ANY (moving) AND p.id <> ALL (moving) ORDER BY p.id FOR SHARE OF p;
    LOOP
        SELECT coalesce(array_agg(DISTINCT e.child), '{}') INTO blocked
          FROM zrpp.task_edges e JOIN zrpp.tasks p ON p.id = e.parent
         WHERE e.child = ANY (moving) AND p.id <> ALL (moving) AND p.state IN ('failed', 'cancelled');
        EXIT WHEN cardinality(blocked) = 0;
        moving := ARRAY(SELECT m FROM unnest(moving) m WHERE m <> ALL (blocked));
    END LOOP;
    IF NOT zrpp.has_kind('operator') THEN
        SELECT t.id, t.owner_login INTO refused FROM zrpp.tasks t
         WHERE t.id = ANY (moving) AND t.owner_login <> session_user ORDER BY t.id LIMIT 1;
        IF FOUND THEN
            RAISE EXCEPTION 'task % depends on a task to requeue and belongs to %: % may not requeue it (only its owner or an operator may); nothing was changed',
                refused.id, refused.owner_login, session_user USING ERRCODE = 'insufficient_privilege';
        END IF;
    END IF;
    RETURN QUERY
    WITH counted AS (
        SELECT m AS id, (SELECT count(*) FROM zrpp.task_edges e JOIN zrpp.tasks p ON p.id = e.parent
                          WHERE e.child = m AND (p.state <> 'finished' OR p.id = ANY (moving)))::integer AS parents
          FROM unnest(moving) m
    ), moved AS (
        UPDATE zrpp.tasks t
           SET state = CASE WHEN c.parents > 0 THEN 'waiting' ELSE 'ready' END, unfinished_parents = c.parents,
               ready_at = CASE WHEN c.parents > 0 THEN NULL ELSE now() END,
               retries_used = 0, lost_attempts = 0, fault_hand_backs = 0, fault_computers = '{}',
               fault_reasons = '{}', retry_at = NULL, reason = NULL, ended_at = NULL, exit_status = NULL,
               output_tail = NULL, progress = 0, computer = NULL, started_at = NULL, ordered_at = NULL,
               stop_request = NULL, stop_requested_by = NULL
          FROM counted c
         WHERE t.id = c.id
        RETURNING t.id
    ), audited AS (
        INSERT INTO zrpp.audit (action, target, detail)
        SELECT 'requeue', 'task ' || m.id, CASE WHEN m.id = ANY (ids) THEN NULL ELSE 'a dependent' END FROM moved m
    )
    SELECT t.id, CASE WHEN t.id = ANY (moving) THEN 'requeued' ELSE t.state END,
           (SELECT count(*) FROM unnest(moving) m WHERE m <> ALL (ids))
      FROM zrpp.tasks t WHERE t.id = ANY (ids) ORDER BY t.id;
END
$$;

-- Changes the priority of a task that has not started (waiting or ready,
-- held or not): 'changed', or its state when it has. NULL when it is not in
-- the store. A submitter may not go above submitter_priority_cap (42501).
CREATE FUNCTION zrpp.set_task_priority(task bigint, new_priority integer) RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    cap bigint := zrpp.setting('submitter_priority_cap');
    was record;
BEGIN
    IF new_priority > cap AND NOT zrpp.has_kind('operator') THEN
        RAISE EXCEPTION 'priority % is above %, the highest a submitter may give (system setting submitter_priority_cap; an operator may give any)',
            new_priority, cap USING ERRCODE = 'insufficient_privilege';
    END IF;
    PERFORM zrpp.require_owner(ARRAY[task], 'change the priority of', true);
    SELECT t.state, t.priority INTO was FROM zrpp.tasks t WHERE t.id = task;
    IF NOT FOUND THEN
        RETURN NULL;
    END IF;
    IF was.state NOT IN ('waiting', 'ready') THEN
        RETURN was.state;
    END IF;
    UPDATE zrpp.tasks t SET priority = new_priority WHERE t.id = task;
    INSERT INTO zrpp.audit (action, target, detail)
    VALUES ('priority', 'task ' || task, format('%s -> %s', was.priority, new_priority));
    RETURN 'changed';
END
$$;

-- ---------------------------------------------------------------------------
-- Computers.

-- Starts a run as before, noting the start in its attempt's row.
CREATE OR REPLACE FUNCTION zrpp.run_start(task bigint, run_attempt integer, computer_name text)
RETURNS TABLE (task_name text, exe text, exe_params text, params text, run_time_limit bigint, owner name)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    UPDATE zrpp.attempts a SET started_at = now()
     WHERE a.task_id = task AND a.attempt = run_attempt AND a.outcome = 'running'
       AND EXISTS (SELECT 1 FROM zrpp.tasks t
                    WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name
                      AND t.state = 'starting' AND t.stop_request IS NULL);
    RETURN QUERY
    UPDATE zrpp.tasks t SET state = 'running', started_at = now(), ordered_at = NULL, progress = 0
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'starting'
       AND t.stop_request IS NULL
    RETURNING t.name, t.exe, t.exe_params, t.params, coalesce(t.run_time_limit, zrpp.setting('default_run_time_limit')),
              t.owner_login;
END
$$;

-- Drops a start asked to stop before it ran, as before; a cancelled one
-- ends its attempt too (a removed one takes its attempts with it).
CREATE OR REPLACE FUNCTION zrpp.run_drop_unstarted(task bigint, run_attempt integer, computer_name text, request text)
RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    asked_by name;
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    -- Only what was asked for: a computer does not cancel or remove a task
    -- on its own.
    SELECT t.stop_requested_by INTO asked_by FROM zrpp.tasks t
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'starting'
       AND t.stop_request = request
       FOR UPDATE;
    IF NOT FOUND THEN
        RETURN false;
    END IF;
    IF request = 'delete' THEN
        -- Dependents are failed before the row goes: its edges go with it.
        PERFORM zrpp.fail_dependents(ARRAY[task], 'was deleted');
        DELETE FROM zrpp.tasks t WHERE t.id = task;
    ELSE
        PERFORM zrpp.end_attempts(ARRAY[task], 'cancelled',
                                  'cancelled before it started' || coalesce(' by ' || asked_by, ''));
        UPDATE zrpp.tasks t SET state = 'cancelled', ended_at = now(), ordered_at = NULL, stop_request = NULL,
                                reason = 'cancelled before it started' || coalesce(' by ' || asked_by, '')
         WHERE t.id = task;
        PERFORM zrpp.fail_dependents(ARRAY[task], 'was cancelled');
    END IF;
    RETURN true;
END
$$;

-- A run's end: finished, failed or cancelled, as before, with the signal
-- that ended the worker (NULL or 0: none) and whether it was a failed run
-- (the worker's own failure; false for a failure that the system caused, a
-- time limit). A failed run with a retry left makes the task ready again at
-- retry_at, its dependents still waiting; any other failure or cancel fails
-- them. The attempt of a failed end that was no failed run, with a reason
-- that begins "time limit", ended by the system's time limit.
-- False, and recorded as fenced, when the run is no longer this computer's.
CREATE FUNCTION zrpp.run_end(task bigint, run_attempt integer, computer_name text, end_state text,
                             end_progress double precision, status integer, end_reason text, tail text,
                             exit_signal integer, failed_run boolean)
RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    run record;
    retry boolean;
    final_reason text;
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    IF end_state NOT IN ('finished', 'failed', 'cancelled') THEN
        RAISE EXCEPTION 'a run ends finished, failed or cancelled, not "%"', end_state
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    SELECT t.started_at, t.attempt > 1 AS started_before, t.stop_requested_by, t.stop_request, t.retries,
           t.retries_used, t.no_retry
      INTO run FROM zrpp.tasks t
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'running'
       FOR UPDATE;
    IF NOT FOUND THEN
        RETURN zrpp.fence(task, run_attempt, computer_name, end_state);
    END IF;
    retry := end_state = 'failed' AND coalesce(failed_run, false) AND run.stop_request IS NULL AND NOT run.no_retry
             AND run.retries_used < run.retries;
    final_reason := CASE WHEN end_state = 'cancelled' AND run.stop_requested_by IS NOT NULL
                         THEN format('cancelled by %s', run.stop_requested_by) ELSE end_reason END;
    UPDATE zrpp.attempts a
       SET ended_at = now(), exit_status = status, exit_signal = nullif(run_end.exit_signal, 0), reason = final_reason,
           output_tail = tail,
           outcome = CASE WHEN end_state <> 'failed' OR coalesce(failed_run, false) THEN end_state
                          WHEN end_reason LIKE 'time limit%' THEN 'time limit' ELSE 'failed' END
     WHERE a.task_id = task AND a.attempt = run_attempt;
    IF retry THEN
        UPDATE zrpp.tasks t
           SET state = 'ready', retries_used = t.retries_used + 1,
               retry_at = now() + zrpp.retry_delay(t.retries_used) * interval '1 millisecond',
               ready_at = now(), computer = NULL, earlier_computers = t.earlier_computers || computer_name,
               started_at = NULL, progress = 0, exit_status = status, reason = final_reason, output_tail = tail
         WHERE t.id = task;
    ELSE
        UPDATE zrpp.tasks t
           SET state = end_state, progress = end_progress, ended_at = now(), exit_status = status,
               reason = final_reason, output_tail = tail, stop_request = NULL, retry_at = NULL
         WHERE t.id = task;
    END IF;
    IF end_state <> 'cancelled' THEN
        PERFORM zrpp.note_start_end(computer_name, task, run.started_at, end_state = 'failed');
    END IF;
    IF end_state = 'finished' THEN
        UPDATE zrpp.tasks c SET unfinished_parents = c.unfinished_parents - 1,
               state = CASE WHEN c.unfinished_parents = 1 THEN 'ready' ELSE c.state END,
               ready_at = CASE WHEN c.unfinished_parents = 1 THEN now() ELSE c.ready_at END
          FROM zrpp.task_edges e WHERE e.parent = task AND e.child = c.id AND c.state = 'waiting';
        -- Only a task that was started before can be in another's streak.
        IF run.started_before THEN
            PERFORM zrpp.find_black_holes(task, computer_name);
        END IF;
    ELSIF NOT retry THEN
        PERFORM zrpp.fail_dependents(ARRAY[task], CASE WHEN end_state = 'cancelled' THEN 'was cancelled' ELSE 'failed' END);
    END IF;
    RETURN true;
END
$$;
DROP FUNCTION zrpp.run_end(bigint, integer, text, text, double precision, integer, text, text);

-- A run handed back by its computer (a clean stop; `cause` 'lease' when its
-- run lease passed): ready again, its attempt kept and counted in no budget.
-- False, and recorded as fenced, when it is no longer this computer's.
CREATE FUNCTION zrpp.run_hand_back(task bigint, run_attempt integer, computer_name text, cause text DEFAULT NULL)
RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    UPDATE zrpp.tasks t SET state = 'ready', computer = NULL, started_at = NULL, ordered_at = NULL, progress = 0,
                            ready_at = now()
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'running';
    IF NOT FOUND THEN
        RETURN zrpp.fence(task, run_attempt, computer_name, 'handed back');
    END IF;
    UPDATE zrpp.attempts a
       SET outcome = CASE WHEN cause = 'lease' THEN 'lease' ELSE 'handed back' END, ended_at = now(),
           reason = CASE WHEN cause = 'lease' THEN 'its computer''s run lease passed' ELSE 'its computer stopped' END
     WHERE a.task_id = task AND a.attempt = run_attempt;
    RETURN true;
END
$$;
DROP FUNCTION zrpp.run_hand_back(bigint, integer, text);

-- The starts ordered onto a computer that stops, before they ran: ready
-- again, their attempts kept. How many.
CREATE OR REPLACE FUNCTION zrpp.hand_back_unstarted(computer_name text) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    handed bigint[];
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    SELECT coalesce(array_agg(t.id), '{}') INTO handed FROM zrpp.tasks t
     WHERE t.computer = computer_name AND t.state = 'starting';
    PERFORM zrpp.end_attempts(handed, 'handed back', 'its computer stopped before it started');
    UPDATE zrpp.tasks t SET state = 'ready', computer = NULL, ordered_at = NULL, ready_at = now()
     WHERE t.id = ANY (handed);
    RETURN cardinality(handed);
END
$$;

-- A start handed back for this computer's fault, as before; its attempt's
-- row says so.
CREATE OR REPLACE FUNCTION zrpp.run_fault_hand_back(task bigint, run_attempt integer, computer_name text, fault text)
RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    run record;
    names text[];
    faults text[];
    place integer;
    final boolean;
    final_reason text;
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    SELECT t.started_at, t.fault_computers, t.fault_reasons, t.fault_hand_backs INTO run FROM zrpp.tasks t
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'running'
       FOR UPDATE;
    IF NOT FOUND THEN
        RETURN zrpp.fence(task, run_attempt, computer_name, 'fault hand-back');
    END IF;
    fault := left(coalesce(fault, 'unknown fault'), 500);
    names := run.fault_computers;
    faults := run.fault_reasons;
    place := array_position(names, computer_name);
    IF place IS NULL THEN
        names := names || computer_name;
        faults := faults || fault;
    ELSE
        faults[place] := fault;
    END IF;
    final := cardinality(names) >= zrpp.fault_computer_limit()
             OR run.fault_hand_backs + 1 >= zrpp.fault_hand_back_limit();
    IF final THEN
        SELECT CASE WHEN cardinality(names) >= zrpp.fault_computer_limit()
                    THEN format('handed back by %s computers because of their faults: ', cardinality(names))
                    ELSE format('handed back %s times because of computer faults: ', run.fault_hand_backs + 1) END
               || string_agg(format('%s (%s)', n, f), ', ' ORDER BY i)
          INTO final_reason FROM unnest(names, faults) WITH ORDINALITY AS x(n, f, i);
    END IF;
    UPDATE zrpp.attempts a SET outcome = 'fault hand-back', ended_at = now(), reason = fault
     WHERE a.task_id = task AND a.attempt = run_attempt;
    UPDATE zrpp.tasks t
       SET fault_hand_backs = t.fault_hand_backs + 1, fault_computers = names, fault_reasons = faults,
           state = CASE WHEN final THEN 'failed' ELSE 'ready' END,
           reason = CASE WHEN final THEN final_reason ELSE t.reason END,
           computer = CASE WHEN final THEN t.computer END,
           earlier_computers = CASE WHEN final THEN t.earlier_computers ELSE t.earlier_computers || computer_name END,
           ended_at = CASE WHEN final THEN now() END,
           ready_at = CASE WHEN final THEN t.ready_at ELSE now() END,
           started_at = CASE WHEN final THEN t.started_at END,
           progress = CASE WHEN final THEN t.progress ELSE 0 END,
           ordered_at = NULL
     WHERE t.id = task;
    IF final THEN
        PERFORM zrpp.fail_dependents(ARRAY[task], 'failed');
    END IF;
    PERFORM zrpp.note_start_end(computer_name, task, run.started_at, true);
    RETURN true;
END
$$;

-- ---------------------------------------------------------------------------
-- Servers.

-- Orders starts as before, but never of a held task nor of a retry before
-- its time; each start's attempt gets its row.
CREATE OR REPLACE FUNCTION zrpp.claim_starts(holder text, holder_incarnation bigint, places integer[])
RETURNS TABLE (task_id bigint, computer_name text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    free text[];
    ids bigint[] := '{}';
    names text[] := '{}';
    candidate record;
    slot integer;
    next_free integer := 1; -- no free place before it (for tasks that any place may take)
BEGIN
    PERFORM zrpp.require_bound(holder, 'server');
    -- Held shared until the transaction ends: no start is ordered by a
    -- server that no longer leads.
    PERFORM 1 FROM zrpp.leader_lease l
     WHERE l.holder = claim_starts.holder AND l.incarnation = holder_incarnation
       AND l.expires_at > clock_timestamp() FOR SHARE;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    SELECT coalesce(array_agg(c.name ORDER BY p.n), '{}') INTO free
      FROM unnest(places) WITH ORDINALITY AS p(computer, n)
      JOIN zrpp.computers c ON c.id = p.computer AND c.comp_type = 1 AND c.enabled AND zrpp.orderable(c);
    IF cardinality(free) = 0 THEN
        RETURN;
    END IF;
    FOR candidate IN
        SELECT t.id, t.fault_computers FROM zrpp.tasks t
         WHERE t.state = 'ready' AND NOT t.held AND (t.retry_at IS NULL OR t.retry_at <= now())
         ORDER BY t.priority DESC, t.id LIMIT cardinality(free) * 4 FOR UPDATE SKIP LOCKED
    LOOP
        IF cardinality(candidate.fault_computers) = 0 THEN
            -- The common case, in one step: the first free place.
            WHILE next_free <= cardinality(free) AND free[next_free] IS NULL LOOP
                next_free := next_free + 1;
            END LOOP;
            slot := CASE WHEN next_free <= cardinality(free) THEN next_free END;
        ELSE
            SELECT min(i) INTO slot FROM generate_subscripts(free, 1) i
             WHERE free[i] IS NOT NULL AND free[i] <> ALL (candidate.fault_computers);
        END IF;
        IF slot IS NULL AND cardinality(candidate.fault_computers) > 0
           AND NOT EXISTS (SELECT 1 FROM zrpp.computers c
                            WHERE c.comp_type = 1 AND c.enabled AND zrpp.orderable(c)
                              AND c.name <> ALL (candidate.fault_computers)) THEN
            SELECT min(i) INTO slot FROM generate_subscripts(free, 1) i WHERE free[i] IS NOT NULL;
        END IF;
        CONTINUE WHEN slot IS NULL;
        ids := ids || candidate.id;
        names := names || free[slot];
        free[slot] := NULL;
        EXIT WHEN cardinality(ids) = cardinality(free);
    END LOOP;
    RETURN QUERY
    WITH ordered AS (
        UPDATE zrpp.tasks t SET state = 'starting', computer = p.name, attempt = t.attempt + 1, ordered_at = now(),
                                started_at = NULL, progress = 0, retry_at = NULL
          FROM unnest(ids, names) AS p(id, name)
         WHERE t.id = p.id
        RETURNING t.id, t.computer, t.attempt
    ), recorded AS (
        -- An attempt number is never given twice; a row left by a store
        -- from before the history was kept is replaced.
        INSERT INTO zrpp.attempts AS a (task_id, attempt, computer, ordered_at, outcome)
        SELECT o.id, o.attempt, o.computer, now(), 'running' FROM ordered o
        ON CONFLICT ON CONSTRAINT attempts_pkey DO UPDATE
           SET computer = excluded.computer, ordered_at = excluded.ordered_at, started_at = NULL, ended_at = NULL,
               outcome = 'running', exit_status = NULL, exit_signal = NULL, reason = NULL, output_tail = NULL
    )
    SELECT o.id, o.computer FROM ordered o;
END
$$;

-- Milliseconds until the earliest retry of a ready task that is not held
-- falls due; NULL when none is still to come. A retry that is due already
-- is a ready task like any other: it waits for a free place, and the
-- server hears when one comes free.
CREATE FUNCTION zrpp.next_retry_in() RETURNS bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    IF NOT zrpp.has_kind('server') THEN
        RAISE EXCEPTION 'login % may not read when retries are due: it is not of the server kind', session_user
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    RETURN (SELECT ceil(extract(epoch FROM min(t.retry_at) - clock_timestamp()) * 1000)::bigint FROM zrpp.tasks t
             WHERE t.state = 'ready' AND t.retry_at > clock_timestamp() AND NOT t.held);
END
$$;

-- ---------------------------------------------------------------------------
-- What the kinds may read.

CREATE OR REPLACE VIEW zrpp.task_list AS
SELECT id, name, state, progress, computer, attempt, created_at, ready_at, ordered_at, started_at, ended_at,
       exit_status, reason, owner_login AS owner, owner_name, group_id, priority, stop_request, earlier_computers,
       no_retry, run_time_limit, unfinished_parents, retries, retries_used, lost_attempts, retry_at, held
  FROM zrpp.tasks;

-- Every attempt without its output (that is its owner's: attempt_output).
CREATE VIEW zrpp.attempt_list AS
SELECT task_id, attempt, computer, ordered_at, started_at, ended_at, outcome, exit_status, exit_signal, reason
  FROM zrpp.attempts;

DO $grants$
DECLARE
    submitter name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'submitter');
    computer name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'computer');
    server name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'server');
    monitor name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'monitor');
    grant_to text;
    fn text;
BEGIN
    FOREACH fn IN ARRAY ARRAY['zrpp.retry_delay(integer)', 'zrpp.end_attempts(bigint[], text, text)',
                              'zrpp.post_task(text, text, text, text, text, text, integer, numeric, integer, text, text, bigint[], boolean, bigint, integer)',
                              'zrpp.attempt_output(bigint, integer)', 'zrpp.hold_tasks(bigint[])',
                              'zrpp.release_tasks(bigint[])', 'zrpp.requeue_tasks(bigint[], boolean)',
                              'zrpp.set_task_priority(bigint, integer)',
                              'zrpp.run_end(bigint, integer, text, text, double precision, integer, text, text, integer, boolean)',
                              'zrpp.run_hand_back(bigint, integer, text, text)', 'zrpp.next_retry_in()'] LOOP
        EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', fn);
    END LOOP;
    EXECUTE format('GRANT SELECT ON zrpp.attempt_list TO %I, %I', submitter, monitor);
    FOR grant_to, fn IN VALUES
        (submitter, 'zrpp.post_task(text, text, text, text, text, text, integer, numeric, integer, text, text, bigint[], boolean, bigint, integer)'),
        (submitter, 'zrpp.attempt_output(bigint, integer)'),
        (submitter, 'zrpp.hold_tasks(bigint[])'),
        (submitter, 'zrpp.release_tasks(bigint[])'),
        (submitter, 'zrpp.requeue_tasks(bigint[], boolean)'),
        (submitter, 'zrpp.set_task_priority(bigint, integer)'),
        (computer, 'zrpp.run_end(bigint, integer, text, text, double precision, integer, text, text, integer, boolean)'),
        (computer, 'zrpp.run_hand_back(bigint, integer, text, text)'),
        (server, 'zrpp.next_retry_in()')
    LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO %I', fn, grant_to);
    END LOOP;
END
$grants$;

UPDATE zrpp.store_version SET version = 10;

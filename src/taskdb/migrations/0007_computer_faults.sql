-- A computer's faults are not the task's. A start that fails because of its
-- computer (no space left, no descriptors, a fork refused, a file too large,
-- an unusable tasks directory) hands the task back without using its attempt
-- budget: the attempt number still grows, and fault_hand_backs counts such
-- hand-backs, which the attempt_limit checks subtract. A task handed back by
-- three computers (or ten times in all) fails, naming them: a task that fills
-- a disk itself must not drain every computer.
--
-- A drained computer takes no starts. Its client drains it when its own probe
-- (a small file written into its directories) fails too, and clears the
-- drain when the probe passes again (drain_kind 'fault'). A black hole is a
-- computer whose last black_hole_starts starts all failed within five seconds
-- of their start while those tasks then finished elsewhere; it is drained
-- (drain_kind 'black hole') when the last of them finishes, and only an
-- operator's `computers enable` brings it back.

ALTER TABLE zrpp.tasks
    ADD COLUMN fault_hand_backs integer NOT NULL DEFAULT 0,
    -- The computers that handed it back for their faults, each once, with
    -- the fault each gave last (parallel arrays).
    ADD COLUMN fault_computers text[] NOT NULL DEFAULT '{}',
    ADD COLUMN fault_reasons text[] NOT NULL DEFAULT '{}';

ALTER TABLE zrpp.computers
    ADD COLUMN drain_reason text,     -- NULL: not drained
    ADD COLUMN drained_at timestamptz,
    ADD COLUMN drain_kind text,       -- 'fault' or 'black hole'
    -- The tasks of its latest starts that failed quickly, oldest first, at
    -- most black_hole_starts; emptied by a start that did not.
    ADD COLUMN quick_failures bigint[] NOT NULL DEFAULT '{}';
ALTER TABLE zrpp.computers ADD CONSTRAINT computers_drain_kind_check
    CHECK (drain_kind IN ('fault', 'black hole') AND drain_reason IS NOT NULL
           OR drain_kind IS NULL AND drain_reason IS NULL) NOT VALID;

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
    ELSE false END);
INSERT INTO zrpp.system_settings (key, value) VALUES ('black_hole_starts', 5);

-- The server hears of a drain and of its end as of any enable or disable.
DROP TRIGGER computers_notify ON zrpp.computers;
CREATE TRIGGER computers_notify
    AFTER INSERT OR DELETE OR UPDATE OF enabled, incarnation, max_tasks, drain_reason ON zrpp.computers
    FOR EACH ROW EXECUTE FUNCTION zrpp.notify_server();

-- ---------------------------------------------------------------------------
-- Fixed bounds. Internal.

-- A failure this soon after its start counts towards a black hole.
CREATE FUNCTION zrpp.quick_failure_time() RETURNS interval
LANGUAGE sql IMMUTABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$ SELECT interval '5 seconds' $$;

-- A task handed back by this many computers for their faults fails.
CREATE FUNCTION zrpp.fault_computer_limit() RETURNS integer
LANGUAGE sql IMMUTABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$ SELECT 3 $$;

-- ... and so does one handed back this often in all (one computer that
-- keeps failing its starts while its probe passes).
CREATE FUNCTION zrpp.fault_hand_back_limit() RETURNS integer
LANGUAGE sql IMMUTABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$ SELECT 10 $$;

-- ---------------------------------------------------------------------------
-- Internal steps.

-- Drains `computer_name` (kind 'fault' or 'black hole') unless it is drained
-- already (a black hole replaces a fault's drain), and hands the starts
-- ordered onto it back, their attempts given back. True when it drained it.
CREATE FUNCTION zrpp.drain_computer(computer_name text, kind text, reason text) RETURNS boolean
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    UPDATE zrpp.computers c SET drain_reason = left(reason, 2000), drained_at = now(), drain_kind = kind
     WHERE c.name = computer_name
       AND (c.drain_kind IS NULL OR (kind = 'black hole' AND c.drain_kind <> 'black hole'));
    IF NOT FOUND THEN
        RETURN false;
    END IF;
    INSERT INTO zrpp.audit (action, target, detail) VALUES ('computer drain', 'computer ' || computer_name, reason);
    UPDATE zrpp.tasks t SET state = 'ready', computer = NULL, attempt = greatest(t.attempt - 1, 0),
                            ordered_at = NULL, ready_at = now()
     WHERE t.computer = computer_name AND t.state = 'starting';
    RETURN true;
END
$$;

-- Notes how `task`'s start on `computer_name` (at `started`) ended: a
-- failure within quick_failure_time joins the computer's streak, anything
-- else (`failed` false, or slow) ends it. Writes only when that changes it.
CREATE FUNCTION zrpp.note_start_end(computer_name text, task bigint, started timestamptz, failed boolean)
RETURNS void
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    streak integer := zrpp.setting('black_hole_starts');
BEGIN
    IF failed AND streak > 0 AND started IS NOT NULL AND statement_timestamp() - started <= zrpp.quick_failure_time()
    THEN
        UPDATE zrpp.computers c
           SET quick_failures = (c.quick_failures || task)[greatest(cardinality(c.quick_failures) + 2 - streak, 1):]
         WHERE c.name = computer_name;
    ELSE
        UPDATE zrpp.computers c SET quick_failures = '{}' WHERE c.name = computer_name AND c.quick_failures <> '{}';
    END IF;
END
$$;

-- `task` finished on `computer_name`: every other computer whose streak of
-- quick failures holds it, is black_hole_starts long and whose tasks have
-- all finished is a black hole, and is drained.
CREATE FUNCTION zrpp.find_black_holes(task bigint, computer_name text) RETURNS void
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    streak integer := zrpp.setting('black_hole_starts');
    suspect record;
    ids bigint[];
BEGIN
    IF streak <= 0 THEN
        RETURN;
    END IF;
    FOR suspect IN
        SELECT c.name, c.quick_failures FROM zrpp.computers c
         WHERE c.quick_failures @> ARRAY[task] AND c.name <> computer_name
           AND cardinality(c.quick_failures) >= streak AND c.drain_kind IS DISTINCT FROM 'black hole'
         ORDER BY c.name FOR UPDATE
    LOOP
        ids := suspect.quick_failures[cardinality(suspect.quick_failures) - streak + 1:];
        CONTINUE WHEN EXISTS (SELECT 1 FROM unnest(ids) i LEFT JOIN zrpp.tasks t ON t.id = i
                               WHERE t.state IS DISTINCT FROM 'finished');
        PERFORM zrpp.drain_computer(suspect.name, 'black hole',
            format('black hole: its last %s starts (tasks %s) failed within %s s of their start, and those tasks '
                   'then finished on other computers', streak, array_to_string(ids, ', '),
                   extract(epoch FROM zrpp.quick_failure_time())::integer));
        UPDATE zrpp.computers c SET quick_failures = '{}' WHERE c.name = suspect.name;
    END LOOP;
END
$$;

-- ---------------------------------------------------------------------------
-- What changes for everybody.

-- Starts go only onto computers that are not drained.
CREATE OR REPLACE FUNCTION zrpp.orderable(c zrpp.computers) RETURNS boolean
LANGUAGE sql STABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT c.drain_reason IS NULL AND c.heartbeat IS NOT NULL
           AND c.heartbeat >= statement_timestamp()
                              - greatest(coalesce(c.run_lease, zrpp.setting('run_lease'))
                                         - zrpp.setting('heartbeat_interval'), 0) * interval '1 millisecond'
$$;

-- Orders starts as before (ready tasks by priority, then ID, onto the places
-- in their order), but a task goes to a computer that handed it back for its
-- faults only while no other client computer may take starts: it waits for
-- one that may run it rather than burn its hand-backs where it failed.
CREATE OR REPLACE FUNCTION zrpp.claim_starts(holder text, holder_incarnation bigint, places integer[])
RETURNS TABLE (task_id bigint, computer_name text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    free text[];
    ids bigint[] := '{}';
    names text[] := '{}';
    candidate record;
    slot integer;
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
        SELECT t.id, t.fault_computers FROM zrpp.tasks t WHERE t.state = 'ready'
         ORDER BY t.priority DESC, t.id LIMIT cardinality(free) * 4 FOR UPDATE SKIP LOCKED
    LOOP
        SELECT min(i) INTO slot FROM generate_subscripts(free, 1) i
         WHERE free[i] IS NOT NULL AND free[i] <> ALL (candidate.fault_computers);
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
    UPDATE zrpp.tasks t SET state = 'starting', computer = p.name, attempt = t.attempt + 1, ordered_at = now(),
                            started_at = NULL, progress = 0
      FROM unnest(ids, names) AS p(id, name)
     WHERE t.id = p.id
    RETURNING t.id, t.computer;
END
$$;

-- Released as before; the hand-backs for computer faults do not count
-- against attempt_limit, and "attempt N of M" counts without them.
CREATE OR REPLACE FUNCTION zrpp.release_runs(late boolean, computer_name text, start_timeout bigint,
                                             OUT again integer, OUT failed integer)
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    attempt_limit integer := zrpp.setting('attempt_limit');
    failed_ids bigint[];
BEGIN
    WITH taken AS (
        SELECT t.id, t.computer AS was_on, t.no_retry OR t.attempt - t.fault_hand_backs >= attempt_limit AS final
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
               reason = CASE WHEN taken.final
                             THEN format('%s: %s %s (%s)',
                                         CASE WHEN late THEN 'start time-out' ELSE 'computer lost' END, taken.was_on,
                                         CASE WHEN late
                                              THEN format('did not report it running within %s ms', start_timeout)
                                              ELSE 'stopped answering' END,
                                         CASE WHEN t.no_retry THEN 'posted with no retry'
                                              ELSE format('attempt %s of %s', t.attempt - t.fault_hand_backs,
                                                          attempt_limit) END)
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
        RETURNING t.id, t.state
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

-- A run's end, as before; besides, a failure soon after the start joins the
-- computer's streak of quick failures, any other end but a cancel ends the
-- streak, and a task that finishes after an earlier start may show another
-- computer to be a black hole.
CREATE OR REPLACE FUNCTION zrpp.run_end(task bigint, run_attempt integer, computer_name text, end_state text,
                                        end_progress double precision, status integer, end_reason text, tail text)
RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    started timestamptz;
    started_before boolean;
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    IF end_state NOT IN ('finished', 'failed', 'cancelled') THEN
        RAISE EXCEPTION 'a run ends finished, failed or cancelled, not "%"', end_state
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    UPDATE zrpp.tasks t
       SET state = end_state, progress = end_progress, ended_at = now(), exit_status = status,
           reason = CASE WHEN end_state = 'cancelled' AND t.stop_requested_by IS NOT NULL
                         THEN format('cancelled by %s', t.stop_requested_by) ELSE end_reason END,
           output_tail = tail, stop_request = NULL
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'running'
    RETURNING t.started_at, t.attempt > 1 INTO started, started_before;
    IF NOT FOUND THEN
        RETURN zrpp.fence(task, run_attempt, computer_name, end_state);
    END IF;
    IF end_state <> 'cancelled' THEN
        PERFORM zrpp.note_start_end(computer_name, task, started, end_state = 'failed');
    END IF;
    IF end_state = 'finished' THEN
        UPDATE zrpp.tasks c SET unfinished_parents = c.unfinished_parents - 1,
               state = CASE WHEN c.unfinished_parents = 1 THEN 'ready' ELSE c.state END,
               ready_at = CASE WHEN c.unfinished_parents = 1 THEN now() ELSE c.ready_at END
          FROM zrpp.task_edges e WHERE e.parent = task AND e.child = c.id AND c.state = 'waiting';
        -- Only a task that was started before can be in another's streak.
        IF started_before THEN
            PERFORM zrpp.find_black_holes(task, computer_name);
        END IF;
    ELSE
        PERFORM zrpp.fail_dependents(ARRAY[task], CASE WHEN end_state = 'cancelled' THEN 'was cancelled' ELSE 'failed' END);
    END IF;
    RETURN true;
END
$$;

-- Enabling a computer also ends its drain, whatever its kind, and its streak.
CREATE OR REPLACE FUNCTION zrpp.set_computer_enabled(computer_name text, take_part boolean) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    cleared text;
BEGIN
    SELECT c.drain_reason INTO cleared FROM zrpp.computers c WHERE c.name = computer_name FOR UPDATE;
    IF NOT FOUND THEN
        RETURN false;
    END IF;
    UPDATE zrpp.computers c
       SET enabled = take_part,
           drain_reason = CASE WHEN take_part THEN NULL ELSE c.drain_reason END,
           drained_at = CASE WHEN take_part THEN NULL ELSE c.drained_at END,
           drain_kind = CASE WHEN take_part THEN NULL ELSE c.drain_kind END,
           quick_failures = CASE WHEN take_part THEN '{}' ELSE c.quick_failures END
     WHERE c.name = computer_name;
    INSERT INTO zrpp.audit (action, target, detail)
    VALUES (CASE WHEN take_part THEN 'computer enable' ELSE 'computer disable' END, 'computer ' || computer_name,
            CASE WHEN take_part AND cleared IS NOT NULL THEN 'drain ended: ' || cleared END);
    RETURN true;
END
$$;

-- The computers with their drains.
CREATE OR REPLACE VIEW zrpp.computer_list AS
SELECT id, name, comp_type, cores, max_tasks, zr_version, zr_build, heartbeat, enabled, drain_reason, drained_at,
       drain_kind
  FROM zrpp.computers;

-- ---------------------------------------------------------------------------
-- Computers.

-- A start that failed because of this computer (`fault`: what failed, with
-- the system's error text): ready again with its attempt kept but not
-- counted against attempt_limit, or failed once fault_computer_limit
-- computers (or fault_hand_back_limit hand-backs) gave it back, its
-- dependents failing with it. False, and recorded as fenced, when the run is
-- no longer this computer's.
CREATE FUNCTION zrpp.run_fault_hand_back(task bigint, run_attempt integer, computer_name text, fault text)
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

-- This computer's own probe failed: it takes no starts (`reason` says why,
-- with the system's error text), and the starts ordered onto it go back.
-- True when it was not drained before.
CREATE FUNCTION zrpp.computer_drain(computer_name text, reason text) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    RETURN zrpp.drain_computer(computer_name, 'fault', coalesce(reason, 'its probe failed'));
END
$$;

-- This computer's probe passes again: a drain for its faults ends (a black
-- hole's stays until an operator enables it). True when one ended.
CREATE FUNCTION zrpp.computer_undrain(computer_name text) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    cleared text;
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    SELECT c.drain_reason INTO cleared FROM zrpp.computers c
     WHERE c.name = computer_name AND c.drain_kind = 'fault' FOR UPDATE;
    IF NOT FOUND THEN
        RETURN false;
    END IF;
    UPDATE zrpp.computers c SET drain_reason = NULL, drained_at = NULL, drain_kind = NULL WHERE c.name = computer_name;
    INSERT INTO zrpp.audit (action, target, detail)
    VALUES ('computer undrain', 'computer ' || computer_name, 'its probe passes again; it was: ' || cleared);
    RETURN true;
END
$$;

DO $grants$
DECLARE
    computer name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'computer');
    fn text;
BEGIN
    FOREACH fn IN ARRAY ARRAY['zrpp.quick_failure_time()', 'zrpp.fault_computer_limit()',
                              'zrpp.fault_hand_back_limit()', 'zrpp.drain_computer(text, text, text)',
                              'zrpp.note_start_end(text, bigint, timestamptz, boolean)',
                              'zrpp.find_black_holes(bigint, text)',
                              'zrpp.run_fault_hand_back(bigint, integer, text, text)',
                              'zrpp.computer_drain(text, text)', 'zrpp.computer_undrain(text)'] LOOP
        EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', fn);
    END LOOP;
    FOREACH fn IN ARRAY ARRAY['zrpp.run_fault_hand_back(bigint, integer, text, text)',
                              'zrpp.computer_drain(text, text)', 'zrpp.computer_undrain(text)'] LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO %I', fn, computer);
    END LOOP;
END
$grants$;

UPDATE zrpp.store_version SET version = 7;

-- A client's pass in one statement: its ended runs recorded (each guarded
-- and fenced on its own, the dependents readied or failed in the same
-- transaction), its running workers checked and their stop requests read,
-- the starts ordered onto it started, and its free places filled from the
-- ready tasks directly, so that a run that ends makes room for the next one
-- without the server. The functions it replaces (run_end, held_runs,
-- stop_requests, ordered_runs, run_start) stay for daemons of the version
-- before.

-- While a client's pass runs, its freed places wake nobody (it fills them
-- itself) and the tasks it readies are noted; at its end the server hears
-- of them only when some are still ready.
CREATE OR REPLACE FUNCTION zrpp.notify_server() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_TABLE_NAME = 'tasks' AND current_setting('zrpp.client_pass', true) = 'on' THEN
        IF TG_NAME = 'tasks_ready_notify' THEN
            PERFORM set_config('zrpp.readied', current_setting('zrpp.readied', true) || NEW.id || ',', true);
        END IF;
        RETURN NULL;
    END IF;
    -- Identical notifications of one transaction reach a listener once.
    PERFORM pg_notify('zrpp_server', '');
    RETURN NULL;
END
$$;

-- An end as zrpp.run_end records it, for callers that checked the login's
-- binding already (once per pass, not once per end).
CREATE FUNCTION zrpp.end_run(task bigint, run_attempt integer, computer_name text, end_state text,
                             end_progress double precision, status integer, end_reason text, tail text,
                             exit_signal integer, failed_run boolean)
RETURNS boolean
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    run record;
    retry boolean;
    final_reason text;
BEGIN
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
       SET ended_at = now(), exit_status = status, exit_signal = nullif(end_run.exit_signal, 0), reason = final_reason,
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

CREATE OR REPLACE FUNCTION zrpp.run_end(task bigint, run_attempt integer, computer_name text, end_state text,
                                        end_progress double precision, status integer, end_reason text, tail text,
                                        exit_signal integer, failed_run boolean)
RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    RETURN zrpp.end_run(task, run_attempt, computer_name, end_state, end_progress, status, end_reason, tail,
                        exit_signal, failed_run);
END
$$;

-- The streak of quick failures is read only for a failed run.
CREATE OR REPLACE FUNCTION zrpp.note_start_end(computer_name text, task bigint, started timestamptz, failed boolean)
RETURNS void
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    streak integer;
BEGIN
    IF failed THEN
        streak := zrpp.setting('black_hole_starts');
    END IF;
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

-- The leader's task_max_start_count (0: no limit), which the clients' own
-- passes keep to as well.
ALTER TABLE zrpp.leader_lease ADD COLUMN max_start_count bigint NOT NULL DEFAULT 0;

-- One writer of a computer's places at a time: the server's pass and the
-- computer's own pass count its free places under this lock.
CREATE FUNCTION zrpp.lock_places(computer_id integer) RETURNS void
LANGUAGE sql SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT pg_advisory_xact_lock(7262, computer_id)
$$;

-- The server's pass as before, with each computer's places counted under
-- its lock.
CREATE OR REPLACE FUNCTION zrpp.server_pass(holder text, holder_incarnation bigint, start_timeout bigint,
                                            max_start_count bigint)
RETURNS TABLE (task_id bigint, computer_name text, leads boolean, again integer, failed integer, retry_in bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    late_again integer;
    late_failed integer;
    places integer[];
    due timestamptz;
    wait bigint;
BEGIN
    PERFORM zrpp.require_bound(holder, 'server');
    PERFORM 1 FROM zrpp.leader_lease l
     WHERE l.holder = server_pass.holder AND l.incarnation = holder_incarnation
       AND l.expires_at > clock_timestamp() FOR SHARE;
    IF NOT FOUND THEN
        RETURN QUERY SELECT NULL::bigint, NULL::text, false, 0, 0, NULL::bigint;
        RETURN;
    END IF;
    -- The clients' own passes keep to the leader's throttle; written only
    -- when it changed.
    UPDATE zrpp.leader_lease l SET max_start_count = greatest(server_pass.max_start_count, 0)
     WHERE l.max_start_count IS DISTINCT FROM greatest(server_pass.max_start_count, 0);
    SELECT r.again, r.failed INTO late_again, late_failed
      FROM zrpp.release_runs(true, '', greatest(start_timeout, 100)) r;

    -- In the order of their IDs, as every pass takes them: no deadlock.
    PERFORM zrpp.lock_places(c.id) FROM (SELECT c.id FROM zrpp.computers c
                                          WHERE c.comp_type = 1 AND c.enabled AND zrpp.orderable(c)
                                          ORDER BY c.id) c;
    SELECT coalesce(array_agg(c.id ORDER BY turn, c.name COLLATE "C"), '{}') INTO places
      FROM zrpp.computers c
      LEFT JOIN (SELECT t.computer, count(*) AS busy FROM zrpp.tasks t
                  WHERE t.state IN ('starting', 'running') GROUP BY t.computer) b ON b.computer = c.name
     CROSS JOIN LATERAL generate_series(1, CASE WHEN max_start_count > 0
                                                THEN least(c.max_tasks - coalesce(b.busy, 0), max_start_count)
                                                ELSE c.max_tasks - coalesce(b.busy, 0) END) AS turn
     WHERE c.comp_type = 1 AND c.enabled AND zrpp.orderable(c);

    SELECT min(t.retry_at) INTO due FROM zrpp.tasks t WHERE t.state = 'ready' AND t.retry_at > now() AND NOT t.held;
    wait := CASE WHEN due IS NOT NULL THEN greatest(ceil(extract(epoch FROM due - clock_timestamp()) * 1000), 0) END;

    RETURN QUERY SELECT NULL::bigint, NULL::text, true, late_again, late_failed, wait;
    IF cardinality(places) > 0 THEN
        RETURN QUERY SELECT s.task_id, s.computer_name, NULL::boolean, NULL::integer, NULL::integer, NULL::bigint
                       FROM zrpp.claim_starts(holder, holder_incarnation, places) s;
    END IF;
END
$$;

-- `ends` is a JSON array of the runs that ended, each an object of
-- run_end's arguments: id, attempt, state, progress, status, reason, tail,
-- signal, failed_run. `running` names the runs this computer's workers are
-- running; `places` how many more it may start now (0 while its run lease
-- does not hold, it is drained or it stops).
--
-- Rows, by kind:
--   'end'    one per end given, in its order: recorded, or false when it was
--            fenced (and recorded as fenced);
--   'held'   one per run of `running` that is still this computer's, with
--            its attempt and its stop request (NULL: none);
--   'order'  a start ordered here and not started by this call, with its
--            stop request (NULL: none; it waits for a place);
--   'start'  a start this call recorded running: the task's name, program,
--            program parameters, parameters, run-time limit and owner.
CREATE FUNCTION zrpp.client_pass(computer_name text, ends jsonb, running bigint[], places integer)
RETURNS TABLE (kind text, task_id bigint, run_attempt integer, recorded boolean, request text, task_name text,
               exe text, exe_params text, params text, run_time_limit bigint, owner name)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    me zrpp.computers;
    e record;
    ok boolean;
    order_row record;
    started integer := 0;
    free integer;
    claimed bigint[];
    start_cap bigint;
    default_limit bigint;
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    IF jsonb_typeof(coalesce(ends, '[]')) <> 'array' THEN
        RAISE EXCEPTION 'the ends are a JSON array' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    PERFORM set_config('zrpp.client_pass', 'on', true);
    PERFORM set_config('zrpp.readied', '', true);

    FOR e IN SELECT * FROM jsonb_to_recordset(coalesce(ends, '[]'))
                 AS r(id bigint, attempt integer, state text, progress double precision, status integer,
                      reason text, tail text, signal integer, failed_run boolean) LOOP
        ok := zrpp.end_run(e.id, e.attempt, computer_name, e.state, e.progress, e.status, e.reason, e.tail,
                           e.signal, e.failed_run);
        RETURN QUERY SELECT 'end'::text, e.id, e.attempt, ok, NULL::text, NULL::text, NULL::text, NULL::text,
                            NULL::text, NULL::bigint, NULL::name;
    END LOOP;

    RETURN QUERY SELECT 'held'::text, t.id, t.attempt, NULL::boolean, t.stop_request, NULL::text, NULL::text,
                        NULL::text, NULL::text, NULL::bigint, NULL::name
                   FROM zrpp.tasks t
                  WHERE t.id = ANY (running) AND t.computer = computer_name AND t.state = 'running'
                  ORDER BY t.id;

    SELECT * INTO me FROM zrpp.computers c WHERE c.name = computer_name AND c.comp_type = 1;
    FOR order_row IN SELECT t.id, t.attempt, t.stop_request FROM zrpp.tasks t
                      WHERE t.state = 'starting' AND t.computer = computer_name ORDER BY t.priority DESC, t.id LOOP
        IF order_row.stop_request IS NULL AND started < places THEN
            RETURN QUERY SELECT 'start'::text, order_row.id, order_row.attempt, NULL::boolean, NULL::text, s.*
                           FROM zrpp.run_start(order_row.id, order_row.attempt, computer_name) s;
            IF FOUND THEN
                started := started + 1;
                CONTINUE;
            END IF;
        END IF;
        RETURN QUERY SELECT 'order'::text, order_row.id, order_row.attempt, NULL::boolean, order_row.stop_request,
                            NULL::text, NULL::text, NULL::text, NULL::text, NULL::bigint, NULL::name;
    END LOOP;

    -- The rest of the free places, from the ready tasks in their order (by
    -- priority, then ID), as the server would order them here: only onto a
    -- computer it may order onto, and a task that this computer handed back
    -- for its faults only when no other may take it.
    -- Only while a server leads, and within its throttle: with no server
    -- nothing new starts, as before, and the most starts it orders onto a
    -- computer in one pass bounds what a client takes in one pass.
    SELECT l.max_start_count INTO start_cap FROM zrpp.leader_lease l
     WHERE l.holder IS NOT NULL AND l.expires_at > clock_timestamp();
    IF me.id IS NOT NULL AND places > started AND me.enabled AND zrpp.orderable(me) AND start_cap IS NOT NULL THEN
        -- Taken after the row locks of the starts above: the server takes
        -- its row locks before the places' locks, never while it holds one.
        PERFORM zrpp.lock_places(me.id);
        SELECT me.max_tasks - count(*) INTO free FROM zrpp.tasks t
         WHERE t.computer = computer_name AND t.state IN ('starting', 'running');
        free := least(free, places - started, CASE WHEN start_cap > 0 THEN start_cap END);
        IF free > 0 THEN
            SELECT array_agg(r.id) INTO claimed FROM (
                SELECT t.id FROM zrpp.tasks t
                 WHERE t.state = 'ready' AND NOT t.held AND (t.retry_at IS NULL OR t.retry_at <= now())
                   AND (cardinality(t.fault_computers) = 0 OR computer_name <> ALL (t.fault_computers)
                        OR NOT EXISTS (SELECT 1 FROM zrpp.computers c
                                        WHERE c.comp_type = 1 AND c.enabled AND zrpp.orderable(c)
                                          AND c.name <> ALL (t.fault_computers)))
                 ORDER BY t.priority DESC, t.id LIMIT free FOR UPDATE SKIP LOCKED) r;
            IF claimed IS NOT NULL THEN
                default_limit := zrpp.setting('default_run_time_limit');
                RETURN QUERY
                WITH taken AS (
                    UPDATE zrpp.tasks t SET state = 'running', computer = computer_name, attempt = t.attempt + 1,
                                            ordered_at = NULL, started_at = now(), progress = 0, retry_at = NULL
                      FROM (SELECT x.id, greatest(x.ready_at, x.retry_at) AS ready FROM zrpp.tasks x
                             WHERE x.id = ANY (claimed)) p
                     WHERE t.id = p.id
                    RETURNING t.id, t.attempt, t.priority, t.name, t.exe, t.exe_params, t.params,
                              coalesce(t.run_time_limit, default_limit) AS time_limit,
                              t.owner_login, p.ready
                ), recorded AS (
                    INSERT INTO zrpp.attempts AS a (task_id, attempt, computer, ready_at, ordered_at, started_at,
                                                    outcome)
                    SELECT k.id, k.attempt, computer_name, k.ready, now(), now(), 'running' FROM taken k
                    ON CONFLICT ON CONSTRAINT attempts_pkey DO UPDATE
                       SET computer = excluded.computer, ready_at = excluded.ready_at, ordered_at = excluded.ordered_at,
                           started_at = excluded.started_at, ended_at = NULL, outcome = 'running', exit_status = NULL,
                           exit_signal = NULL, reason = NULL, output_tail = NULL
                )
                SELECT 'start'::text, k.id, k.attempt, NULL::boolean, NULL::text, k.name, k.exe, k.exe_params,
                       k.params, k.time_limit, k.owner_login
                  FROM taken k ORDER BY k.priority DESC, k.id;
            END IF;
        END IF;
    END IF;

    PERFORM set_config('zrpp.client_pass', 'off', true);
    -- Tasks it readied and could not take: the server orders them elsewhere.
    IF current_setting('zrpp.readied', true) <> '' AND EXISTS (
           SELECT 1 FROM zrpp.tasks t
            WHERE t.id = ANY (string_to_array(rtrim(current_setting('zrpp.readied', true), ','), ',')::bigint[])
              AND t.state = 'ready') THEN
        PERFORM pg_notify('zrpp_server', '');
    END IF;
    PERFORM set_config('zrpp.readied', '', true);
END
$$;

DO $grants$
DECLARE
    computer name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'computer');
    fn text := 'zrpp.client_pass(text, jsonb, bigint[], integer)';
BEGIN
    EXECUTE 'REVOKE EXECUTE ON FUNCTION zrpp.lock_places(integer) FROM PUBLIC';
    EXECUTE 'REVOKE EXECUTE ON FUNCTION zrpp.end_run(bigint, integer, text, text, double precision, integer, text, '
            'text, integer, boolean) FROM PUBLIC';
    EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', fn);
    EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO %I', fn, computer);
END
$grants$;

UPDATE zrpp.store_version SET version = 13;

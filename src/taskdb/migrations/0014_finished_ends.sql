-- The processor time of a client's pass, most of it spent on the ends of
-- runs that finished: those are now recorded together, a few statements for
-- the whole pass instead of a handful of statements and function calls for
-- each end.

-- True when every end of `ends` finished and no task ends twice: the usual
-- pass, which end_finished_runs records in one go. Any other mix goes end by
-- end through zrpp.end_run, in its order (a failed end may retry, fail
-- dependents or count towards a black hole, and a second end of a task is
-- fenced after the first is recorded).
CREATE FUNCTION zrpp.all_finished(ends jsonb) RETURNS boolean
LANGUAGE sql IMMUTABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT jsonb_typeof(ends) = 'array' AND jsonb_array_length(ends) > 0
           AND NOT EXISTS (SELECT 1 FROM jsonb_array_elements(ends) x(j)
                            WHERE jsonb_typeof(x.j) <> 'object' OR x.j ->> 'state' IS DISTINCT FROM 'finished')
           AND (SELECT count(DISTINCT x.j ->> 'id') FROM jsonb_array_elements(ends) x(j)) = jsonb_array_length(ends)
$$;

-- Records the ends of `ends` (all finished, each task once) as zrpp.end_run
-- would one by one, and returns for each, in order, whether it was recorded.
-- Each is guarded on its own (task, attempt, this computer, still running);
-- one that is not is fenced and recorded as fenced. The rows are locked in
-- the order given, as the ends one by one would lock them.
CREATE FUNCTION zrpp.end_finished_runs(computer_name text, ends jsonb) RETURNS boolean[]
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    mine bigint[];
    started_before bigint[];
    task bigint;
BEGIN
    WITH e AS (
        SELECT (x.j ->> 'id')::bigint AS id, (x.j ->> 'attempt')::integer AS attempt, x.n
          FROM jsonb_array_elements(ends) WITH ORDINALITY AS x(j, n)
    ), locked AS (
        SELECT t.id, t.attempt > 1 AS again FROM zrpp.tasks t JOIN e ON e.id = t.id AND e.attempt = t.attempt
         WHERE t.computer = computer_name AND t.state = 'running'
         ORDER BY e.n FOR UPDATE OF t
    )
    SELECT coalesce(array_agg(l.id), '{}'), coalesce(array_agg(l.id) FILTER (WHERE l.again), '{}')
      INTO mine, started_before FROM locked l;

    WITH e AS (
        SELECT (x.j ->> 'id')::bigint AS id, (x.j ->> 'attempt')::integer AS attempt,
               (x.j ->> 'progress')::double precision AS progress, (x.j ->> 'status')::integer AS status,
               x.j ->> 'reason' AS reason, x.j ->> 'tail' AS tail, (x.j ->> 'signal')::integer AS signal, x.n
          FROM jsonb_array_elements(ends) WITH ORDINALITY AS x(j, n)
    ), fenced AS (
        INSERT INTO zrpp.fenced_reports (task_id, attempt, computer, report)
        SELECT e.id, e.attempt, computer_name, 'finished' FROM e WHERE e.id <> ALL (mine) ORDER BY e.n
    ), recorded AS (
        UPDATE zrpp.attempts a
           SET ended_at = now(), exit_status = e.status, exit_signal = nullif(e.signal, 0), reason = e.reason,
               output_tail = e.tail, outcome = 'finished'
          FROM e WHERE e.id = ANY (mine) AND a.task_id = e.id AND a.attempt = e.attempt
    ), ended AS (
        UPDATE zrpp.tasks t
           SET state = 'finished', progress = e.progress, ended_at = now(), exit_status = e.status,
               reason = e.reason, output_tail = e.tail, stop_request = NULL, retry_at = NULL
          FROM e WHERE e.id = ANY (mine) AND t.id = e.id
    ), streak AS (
        -- A run that did not fail ends this computer's streak of quick failures.
        UPDATE zrpp.computers c SET quick_failures = '{}'
         WHERE cardinality(mine) > 0 AND c.name = computer_name AND c.quick_failures <> '{}'
    )
    -- A child waits for as many parents as ended here.
    UPDATE zrpp.tasks c SET unfinished_parents = c.unfinished_parents - d.parents,
           state = CASE WHEN c.unfinished_parents = d.parents THEN 'ready' ELSE c.state END,
           ready_at = CASE WHEN c.unfinished_parents = d.parents THEN now() ELSE c.ready_at END
      FROM (SELECT g.child, count(*) AS parents FROM zrpp.task_edges g WHERE g.parent = ANY (mine)
             GROUP BY g.child) d
     WHERE c.id = d.child AND c.state = 'waiting';

    -- Only a task that was started before can be in another's streak.
    FOREACH task IN ARRAY started_before LOOP
        PERFORM zrpp.find_black_holes(task, computer_name);
    END LOOP;
    RETURN (SELECT array_agg((x.j ->> 'id')::bigint = ANY (mine) ORDER BY x.n)
              FROM jsonb_array_elements(ends) WITH ORDINALITY AS x(j, n));
END
$$;

-- An end recorded inside a client's pass frees a place the pass fills
-- itself: the trigger is not even called then.
DROP TRIGGER tasks_place_free_notify ON zrpp.tasks;
CREATE TRIGGER tasks_place_free_notify AFTER UPDATE OF state ON zrpp.tasks
    FOR EACH ROW WHEN (OLD.state IN ('starting', 'running') AND NEW.state NOT IN ('starting', 'running')
                       AND current_setting('zrpp.client_pass', true) IS DISTINCT FROM 'on')
    EXECUTE FUNCTION zrpp.notify_server();

CREATE OR REPLACE FUNCTION zrpp.client_pass(computer_name text, ends jsonb, running bigint[], places integer)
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

    IF zrpp.all_finished(ends) THEN
        RETURN QUERY SELECT 'end'::text, (x.j ->> 'id')::bigint, (x.j ->> 'attempt')::integer, r.ok, NULL::text,
                            NULL::text, NULL::text, NULL::text, NULL::text, NULL::bigint, NULL::name
                       FROM jsonb_array_elements(ends) WITH ORDINALITY AS x(j, n)
                       JOIN unnest(zrpp.end_finished_runs(computer_name, ends)) WITH ORDINALITY AS r(ok, n)
                            USING (n)
                      ORDER BY n;
    ELSE
        FOR e IN SELECT * FROM jsonb_to_recordset(coalesce(ends, '[]'))
                     AS r(id bigint, attempt integer, state text, progress double precision, status integer,
                          reason text, tail text, signal integer, failed_run boolean) LOOP
            ok := zrpp.end_run(e.id, e.attempt, computer_name, e.state, e.progress, e.status, e.reason, e.tail,
                               e.signal, e.failed_run);
            RETURN QUERY SELECT 'end'::text, e.id, e.attempt, ok, NULL::text, NULL::text, NULL::text, NULL::text,
                                NULL::text, NULL::bigint, NULL::name;
        END LOOP;
    END IF;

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
BEGIN
    EXECUTE 'REVOKE EXECUTE ON FUNCTION zrpp.all_finished(jsonb) FROM PUBLIC';
    EXECUTE 'REVOKE EXECUTE ON FUNCTION zrpp.end_finished_runs(text, jsonb) FROM PUBLIC';
END
$grants$;

UPDATE zrpp.store_version SET version = 14;

-- Tasks without dependencies posted together: one call and one insert for
-- many, instead of a call of post_task each. Each is stored as post_task
-- stores it: ready, owned by the login that posts, its retries as given or
-- the system's default. A batch that post_task would refuse in any of its
-- tasks is refused whole and stores none; the library then posts it task by
-- task, so that the refusal names the task and its reason.
CREATE FUNCTION zrpp.post_tasks(tasks jsonb) RETURNS bigint[]
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    cap bigint := zrpp.setting('submitter_priority_cap');
    default_retries bigint := zrpp.setting('default_retries');
    top_priority integer;
    ids bigint[];
BEGIN
    IF jsonb_typeof(tasks) IS DISTINCT FROM 'array'
       OR EXISTS (SELECT 1 FROM jsonb_array_elements(tasks) x(j) WHERE jsonb_typeof(x.j) <> 'object') THEN
        RAISE EXCEPTION 'the tasks are a JSON array of objects' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    SELECT max((x.j ->> 'priority')::integer) INTO top_priority FROM jsonb_array_elements(tasks) x(j);
    IF top_priority > cap AND NOT zrpp.has_kind('operator') THEN
        RAISE EXCEPTION 'its priority % is above %, the highest a submitter may give (system setting submitter_priority_cap; an operator may give any)',
            top_priority, cap USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF EXISTS (SELECT 1 FROM jsonb_array_elements(tasks) x(j)
                WHERE (x.j ->> 'retries')::integer NOT BETWEEN 0 AND 1000
                   OR ((x.j ->> 'no_retry')::boolean AND (x.j ->> 'retries')::integer > 0)) THEN
        RAISE EXCEPTION 'a task may be retried 0 to 1000 times, and one posted with no retry not at all'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;

    -- IDs in the order of the tasks.
    ids := ARRAY(SELECT nextval('zrpp.task_id_seq') FROM generate_series(1, jsonb_array_length(tasks)));
    INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, group_id,
                            multithreading, profile, owner_name, owner_login, state, unfinished_parents, reason,
                            ready_at, ended_at, no_retry, run_time_limit, retries)
    SELECT ids[x.n], x.j ->> 'name', x.j ->> 'details', x.j ->> 'block_description', x.j ->> 'exe',
           x.j ->> 'exe_params', x.j ->> 'params', (x.j ->> 'priority')::integer, (x.j ->> 'group_id')::numeric,
           (x.j ->> 'multithreading')::integer, x.j ->> 'profile', x.j ->> 'owner_name', session_user, 'ready', 0,
           NULL, now(), NULL, (x.j ->> 'no_retry')::boolean, (x.j ->> 'run_time_limit')::bigint,
           CASE WHEN (x.j ->> 'no_retry')::boolean THEN 0
                ELSE coalesce((x.j ->> 'retries')::integer, default_retries) END
      FROM jsonb_array_elements(tasks) WITH ORDINALITY AS x(j, n)
     ORDER BY x.n;
    RETURN ids;
END
$$;

DO $grants$
DECLARE
    submitter name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'submitter');
BEGIN
    EXECUTE 'REVOKE EXECUTE ON FUNCTION zrpp.post_tasks(jsonb) FROM PUBLIC';
    EXECUTE format('GRANT EXECUTE ON FUNCTION zrpp.post_tasks(jsonb) TO %I', submitter);
END
$grants$;

UPDATE zrpp.store_version SET version = 16;

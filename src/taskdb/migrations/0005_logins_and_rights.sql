-- Logins and rights. Each kind of actor is a role of the cluster, named with
-- a prefix of this database's name; real logins are members of one or more
-- kinds. The store belongs to the admin kind. The other kinds reach it only
-- through the functions below (SECURITY DEFINER, EXECUTE granted per kind) and
-- through read-only views of what is public. The functions name who acts by
-- session_user, never by what a client claims.
--
-- The login that runs this migration needs CREATEROLE, and becomes an admin:
-- a store of one account keeps working with that account.

CREATE TABLE zrpp.login_kinds (
    kind text PRIMARY KEY CHECK (kind IN ('submitter', 'operator', 'computer', 'server', 'monitor', 'admin')),
    role_name name NOT NULL UNIQUE
);

DO $migration$
DECLARE
    db text := current_database();
    -- Role names hold 63 bytes: a long database name is cut and told apart by
    -- a hash of the whole.
    prefix text := CASE WHEN octet_length(db) <= 50 THEN db
                        ELSE convert_from(substring(convert_to(db, 'UTF8') FROM 1 FOR 40), 'UTF8')
                             || '_' || left(md5(db), 8) END;
    kind text;
    role_name text;
    found_role record;
BEGIN
    FOREACH kind IN ARRAY ARRAY['submitter', 'operator', 'computer', 'server', 'monitor', 'admin'] LOOP
        role_name := prefix || '_' || kind;
        SELECT rolcanlogin, rolsuper INTO found_role FROM pg_roles WHERE rolname = role_name;
        IF NOT FOUND THEN
            EXECUTE format('CREATE ROLE %I NOLOGIN', role_name);
        ELSIF found_role.rolcanlogin OR found_role.rolsuper THEN
            -- A kind is a group, never somebody's login.
            RAISE EXCEPTION 'the role % exists and can log in or is a superuser; it cannot be the % kind of this store',
                role_name, kind USING ERRCODE = 'duplicate_object';
        END IF;
        INSERT INTO zrpp.login_kinds (kind, role_name) VALUES (kind, role_name);
    END LOOP;

    -- An operator may do all that a submitter may.
    EXECUTE format('GRANT %I TO %I', prefix || '_submitter', prefix || '_operator');

    -- The migrating account becomes an admin, and the admin kind the owner of
    -- the store.
    IF NOT pg_has_role(current_user, prefix || '_admin', 'MEMBER') THEN
        EXECUTE format('GRANT %I TO %I', prefix || '_admin', current_user);
    END IF;

    -- Any login of the database may read the schema's version where OpenDb
    -- looks for it (no secret), so that one of no kind learns what it lacks
    -- from the store, not from a version check that cannot read the table. A
    -- table that another account made is left to that account.
    IF to_regclass('public.processing_parameters') IS NOT NULL THEN
        BEGIN
            GRANT SELECT ON public.processing_parameters TO PUBLIC;
        EXCEPTION WHEN insufficient_privilege THEN
            RAISE WARNING 'cannot grant reading public.processing_parameters: %', SQLERRM;
        END;
    END IF;

    EXECUTE format('ALTER SCHEMA zrpp OWNER TO %I', prefix || '_admin');
    FOR found_role IN
        SELECT c.relname FROM pg_class c
         WHERE c.relnamespace = 'zrpp'::regnamespace AND c.relkind IN ('r', 'p', 'v')
    LOOP
        EXECUTE format('ALTER TABLE zrpp.%I OWNER TO %I', found_role.relname, prefix || '_admin');
    END LOOP;
    EXECUTE format('ALTER SEQUENCE zrpp.task_id_seq OWNER TO %I', prefix || '_admin');
    FOR found_role IN SELECT p.oid::regprocedure AS fn FROM pg_proc p WHERE p.pronamespace = 'zrpp'::regnamespace LOOP
        EXECUTE format('ALTER FUNCTION %s OWNER TO %I', found_role.fn, prefix || '_admin');
    END LOOP;

    -- Functions made later start closed to PUBLIC too.
    EXECUTE format('ALTER DEFAULT PRIVILEGES FOR ROLE %I REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC', prefix || '_admin');

    -- The rest of this migration is made by the owner.
    EXECUTE format('SET LOCAL ROLE %I', prefix || '_admin');

    -- Tasks posted before belong to the admin for rights; the name they
    -- showed stays in owner_name.
    EXECUTE format('ALTER TABLE zrpp.tasks ADD COLUMN owner_login name NOT NULL DEFAULT %L', prefix || '_admin');
END
$migration$;

-- post_task names the owner; the default serves the owner's own maintenance.
ALTER TABLE zrpp.tasks ALTER COLUMN owner_login SET DEFAULT session_user;
-- Who asked for a pending stop, so that the end names them.
ALTER TABLE zrpp.tasks ADD COLUMN stop_requested_by name;

-- New settings: the highest priority a submitter may give (an operator may
-- give any), and how long the audit is kept in milliseconds (0: for ever).
ALTER TABLE zrpp.system_settings DROP CONSTRAINT system_settings_check;
ALTER TABLE zrpp.system_settings ADD CONSTRAINT system_settings_value_check CHECK (CASE key
    WHEN 'attempt_limit' THEN value >= 1
    WHEN 'retention' THEN value = 0 OR value >= 100
    WHEN 'audit_retention' THEN value = 0 OR value >= 100
    WHEN 'default_run_time_limit' THEN value = 0 OR value >= 100
    WHEN 'heartbeat_interval' THEN value >= 100
    WHEN 'lost_computer_time' THEN value >= 100
    WHEN 'server_lease' THEN value >= 100
    WHEN 'stop_grace_time' THEN value >= 100
    WHEN 'wait_query_interval' THEN value >= 100
    WHEN 'submitter_priority_cap' THEN value BETWEEN -2147483648 AND 2147483647
    ELSE false END);
INSERT INTO zrpp.system_settings (key, value) VALUES
    ('submitter_priority_cap', 1000),
    ('audit_retention', 7776000000);

-- The computer (or server, or monitor) that a login may act for, and the
-- most places its computer may offer.
CREATE TABLE zrpp.computer_logins (
    login name PRIMARY KEY,
    computer text NOT NULL UNIQUE,
    max_tasks_cap integer NOT NULL CHECK (max_tasks_cap >= 0)
);

-- Who cancelled, removed or changed what, and when.
CREATE TABLE zrpp.audit (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at timestamptz NOT NULL DEFAULT now(),
    actor name NOT NULL DEFAULT session_user,
    action text NOT NULL,
    target text NOT NULL,
    detail text
);
CREATE INDEX audit_at ON zrpp.audit (at);

-- The server no longer vacuums (only the owner could): autovacuum keeps up
-- with the churn of the task tables instead.
ALTER TABLE zrpp.tasks SET (autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 500,
                            autovacuum_vacuum_insert_scale_factor = 0.05, autovacuum_analyze_scale_factor = 0.05);
ALTER TABLE zrpp.task_edges SET (autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 500,
                                 autovacuum_vacuum_insert_scale_factor = 0.05, autovacuum_analyze_scale_factor = 0.05);

-- ---------------------------------------------------------------------------
-- Checks of who acts. Internal: no kind may call them directly.

-- True when the session's login is of `wanted` (or an admin, who may do
-- everything). An operator is a member of the submitter kind.
CREATE FUNCTION zrpp.has_kind(wanted text) RETURNS boolean
LANGUAGE sql STABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT EXISTS (SELECT 1 FROM zrpp.login_kinds l
                    WHERE l.kind IN (wanted, 'admin') AND pg_has_role(session_user, l.role_name, 'MEMBER'))
$$;

-- Raises unless the session's login may act for `computer_name` as `wanted`
-- ('computer', 'server' or 'monitor'): of that kind and bound to that name.
CREATE FUNCTION zrpp.require_bound(computer_name text, wanted text) RETURNS void
LANGUAGE plpgsql STABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    IF zrpp.has_kind('admin') THEN
        RETURN;
    END IF;
    IF NOT zrpp.has_kind(wanted) THEN
        RAISE EXCEPTION 'login % may not act as a %: it is not of the % kind', session_user, wanted, wanted
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM zrpp.computer_logins b WHERE b.login = session_user AND b.computer = computer_name) THEN
        RAISE EXCEPTION 'login % may not act for the computer "%": it is not bound to it', session_user, computer_name
            USING ERRCODE = 'insufficient_privilege';
    END IF;
END
$$;

-- Raises unless the session's login may `what` (cancel, remove, read) every
-- task of `ids` that exists: its own, or any for an operator. A change
-- (`lock`) locks them first, in the order of their IDs.
CREATE FUNCTION zrpp.require_owner(ids bigint[], what text, lock boolean) RETURNS void
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    refused record;
BEGIN
    IF lock THEN
        PERFORM 1 FROM zrpp.tasks t WHERE t.id = ANY (ids) ORDER BY t.id FOR UPDATE;
    END IF;
    IF zrpp.has_kind('operator') THEN
        RETURN;
    END IF;
    SELECT t.id, t.owner_login INTO refused FROM zrpp.tasks t
     WHERE t.id = ANY (ids) AND t.owner_login <> session_user ORDER BY t.id LIMIT 1;
    IF FOUND THEN
        RAISE EXCEPTION 'task % belongs to %: % may not % it (only its owner or an operator may); nothing was changed',
            refused.id, refused.owner_login, session_user, what USING ERRCODE = 'insufficient_privilege';
    END IF;
END
$$;

-- A system setting's value.
CREATE FUNCTION zrpp.setting(wanted text) RETURNS bigint
LANGUAGE sql STABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT s.value FROM zrpp.system_settings s WHERE s.key = wanted
$$;

-- Records a report that the guard of a write turned away.
CREATE FUNCTION zrpp.fence(task bigint, run_attempt integer, computer_name text, report text) RETURNS boolean
LANGUAGE sql SET search_path = zrpp, pg_catalog, pg_temp AS $$
    INSERT INTO zrpp.fenced_reports (task_id, attempt, computer, report) VALUES (task, run_attempt, computer_name, report);
    SELECT false
$$;

-- Releases starts and runs: of computers that are lost (`late` false; only
-- `computer_name`'s when it is not empty) or starts not reported running
-- within `start_timeout` ms (`late` true). Each goes back to ready with its
-- attempt counted, or fails when it has none left or may not be retried;
-- the dependents of those that fail fail with them.
CREATE FUNCTION zrpp.release_runs(late boolean, computer_name text, start_timeout bigint,
                                  OUT again integer, OUT failed integer)
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    attempt_limit integer := zrpp.setting('attempt_limit');
    lost_time bigint := zrpp.setting('lost_computer_time');
    failed_ids bigint[];
BEGIN
    WITH taken AS (
        SELECT t.id, t.computer AS was_on, t.no_retry OR t.attempt >= attempt_limit AS final
          FROM zrpp.tasks t LEFT JOIN zrpp.computers c ON c.name = t.computer
         WHERE t.state IN ('starting', 'running')
           AND CASE WHEN late
               THEN t.state = 'starting' AND t.ordered_at < now() - start_timeout * interval '1 millisecond'
               ELSE (computer_name = '' OR t.computer = computer_name)
                    AND (c.id IS NULL OR c.heartbeat IS NULL
                         OR c.heartbeat < now() - lost_time * interval '1 millisecond') END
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
                                              ELSE format('attempt %s of %s', t.attempt, attempt_limit) END)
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

-- ---------------------------------------------------------------------------
-- Submitters (and operators, who are submitters too).

-- Stores one task and its edges; returns its ID. The owner is the session's
-- login; `task_owner_name` is the description's OwnerName, kept as text.
-- Refusals: SQLSTATE ZR001 (a dependency that is not in the store, or is
-- being removed; the message is its ID), 42501 (a priority above the cap).
CREATE FUNCTION zrpp.post_task(task_name text, task_details text, task_block_description text, task_exe text,
                               task_exe_params text, task_params text, task_priority integer, task_group numeric,
                               task_multithreading integer, task_profile text, task_owner_name text,
                               parents bigint[], task_no_retry boolean, task_run_time_limit bigint)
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
                            ready_at, ended_at, no_retry, run_time_limit)
    VALUES (nextval('zrpp.task_id_seq'), task_name, task_details, task_block_description, task_exe, task_exe_params,
            task_params, task_priority, task_group, task_multithreading, task_profile, task_owner_name, session_user,
            new_state, unfinished, failed_reason,
            CASE WHEN new_state = 'ready' THEN now() END, CASE WHEN new_state = 'failed' THEN now() END,
            task_no_retry, task_run_time_limit)
    RETURNING id INTO new_id;
    IF wanted IS NOT NULL THEN
        INSERT INTO zrpp.task_edges (parent, child) SELECT unnest(wanted), new_id;
    END IF;
    RETURN new_id;
END
$$;

-- Cancels tasks, all or none: a waiting, ready or starting one at once ("cancelled
-- by LOGIN"), failing its waiting dependents; a running one gets a stop request.
-- One row per task of `ids` in the store: 'cancelled', 'stopping', or the state
-- it was left in; `dependents` is how many waiting tasks failed with them.
CREATE FUNCTION zrpp.cancel_tasks(ids bigint[])
RETURNS TABLE (task_id bigint, outcome text, dependents bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    cancelled bigint[];
    stopping bigint[];
    failed bigint := 0;
BEGIN
    PERFORM zrpp.require_owner(ids, 'cancel', true);
    WITH c AS (
        UPDATE zrpp.tasks t SET state = 'cancelled', ended_at = now(), ready_at = NULL,
                                reason = format('cancelled by %s', session_user)
         WHERE t.id = ANY (ids) AND t.state IN ('waiting', 'ready', 'starting') RETURNING t.id
    )
    SELECT coalesce(array_agg(c.id), '{}') INTO cancelled FROM c;
    IF cardinality(cancelled) > 0 THEN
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

-- Removes tasks, all or none, in any state: a running one gets a stop request
-- and is removed by its computer once its worker has stopped; the others go
-- at once. Tasks that wait for one that had not finished fail. One row per
-- task of `ids` in the store: 'removed' or 'stopping'.
CREATE FUNCTION zrpp.delete_tasks(ids bigint[])
RETURNS TABLE (task_id bigint, outcome text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    unfinished bigint[];
BEGIN
    PERFORM zrpp.require_owner(ids, 'remove', true);
    SELECT coalesce(array_agg(t.id), '{}') INTO unfinished FROM zrpp.tasks t
     WHERE t.id = ANY (ids) AND t.state <> 'finished';
    IF cardinality(unfinished) > 0 THEN
        PERFORM zrpp.fail_dependents(unfinished, 'was deleted');
    END IF;
    RETURN QUERY
    WITH stopping AS (
        -- A starting task is not running yet: its client's guarded start
        -- finds no row and starts nothing.
        UPDATE zrpp.tasks t SET stop_request = 'delete', stop_requested_by = session_user
         WHERE t.id = ANY (ids) AND t.state = 'running' RETURNING t.id, 'stopping'::text AS outcome, t.state
    ), removed AS (
        DELETE FROM zrpp.tasks t WHERE t.id = ANY (ids) AND t.state <> 'running'
        RETURNING t.id, 'removed'::text AS outcome, t.state
    ), outcomes AS (
        SELECT * FROM stopping UNION ALL SELECT * FROM removed
    ), audited AS (
        INSERT INTO zrpp.audit (action, target, detail)
        SELECT 'remove', 'task ' || o.id, o.state || CASE WHEN o.outcome = 'stopping' THEN '; asked to stop' ELSE '' END
          FROM outcomes o
    )
    SELECT o.id, o.outcome FROM outcomes o ORDER BY o.id;
END
$$;

-- A task's outcome with its output: for its owner or an operator. No row when
-- it is not in the store.
CREATE FUNCTION zrpp.task_output(task bigint)
RETURNS TABLE (state text, reason text, output_tail text, exit_status integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_owner(ARRAY[task], 'read the output of', false);
    RETURN QUERY SELECT t.state, t.reason, t.output_tail, t.exit_status FROM zrpp.tasks t WHERE t.id = task;
END
$$;

-- A task's private description: for its owner or an operator.
CREATE FUNCTION zrpp.task_description(task bigint)
RETURNS TABLE (details text, block_description text, exe text, exe_params text, params text, profile text,
               multithreading integer, owner_name text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_owner(ARRAY[task], 'read the description of', false);
    RETURN QUERY SELECT t.details, t.block_description, t.exe, t.exe_params, t.params, t.profile, t.multithreading,
                        t.owner_name
                   FROM zrpp.tasks t WHERE t.id = task;
END
$$;

-- ---------------------------------------------------------------------------
-- Operators.

-- Takes a computer out of the ordering of starts, or puts it back. False when
-- there is no such computer.
CREATE FUNCTION zrpp.set_computer_enabled(computer_name text, take_part boolean) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    UPDATE zrpp.computers c SET enabled = take_part WHERE c.name = computer_name;
    IF NOT FOUND THEN
        RETURN false;
    END IF;
    INSERT INTO zrpp.audit (action, target) VALUES (CASE WHEN take_part THEN 'computer enable' ELSE 'computer disable' END,
                                                   'computer ' || computer_name);
    RETURN true;
END
$$;

-- Sets a system setting; the table's check refuses a value out of range
-- (23514), and an unknown key is refused (22023).
CREATE FUNCTION zrpp.set_system_setting(setting_key text, setting_value bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    old bigint;
BEGIN
    SELECT s.value INTO old FROM zrpp.system_settings s WHERE s.key = setting_key FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'there is no system setting "%"', setting_key USING ERRCODE = 'invalid_parameter_value';
    END IF;
    UPDATE zrpp.system_settings s SET value = setting_value WHERE s.key = setting_key;
    INSERT INTO zrpp.audit (action, target, detail)
    VALUES ('system set', setting_key, format('%s -> %s', old, setting_value));
END
$$;

-- The newest `max_rows` records of the audit, newest first.
CREATE FUNCTION zrpp.read_audit(max_rows integer)
RETURNS TABLE (audit_id bigint, at timestamptz, actor name, action text, target text, detail text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT a.id, a.at, a.actor, a.action, a.target, a.detail FROM zrpp.audit a ORDER BY a.id DESC LIMIT max_rows
$$;

-- ---------------------------------------------------------------------------
-- Computers, servers and monitors: each acts only for the name its login is
-- bound to.

-- Registers a computer's row for a daemon that starts (comp_type 0: server
-- only, 1: client, 2: monitor), taking the name over only from a daemon that
-- is gone. A client's most places are capped by its binding. What an earlier
-- run of a client left behind is released first, while the name still counts
-- as lost. `computer_id` is NULL when a live daemon holds the name; then
-- `heartbeat_age` (ms) and `existing_type` describe it.
CREATE FUNCTION zrpp.computer_register(computer_name text, computer_type integer, core_count integer, places integer,
                                       suite_version text, new_incarnation bigint)
RETURNS TABLE (computer_id integer, heartbeat_age bigint, existing_type integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    lost_time bigint := zrpp.setting('lost_computer_time');
    cap integer;
    taken integer;
BEGIN
    IF computer_type IS NULL OR computer_type NOT IN (0, 1, 2) THEN
        RAISE EXCEPTION 'no computer type %', computer_type USING ERRCODE = 'invalid_parameter_value';
    END IF;
    PERFORM zrpp.require_bound(computer_name, CASE computer_type WHEN 1 THEN 'computer' WHEN 0 THEN 'server'
                                                                 ELSE 'monitor' END);
    SELECT b.max_tasks_cap INTO cap FROM zrpp.computer_logins b WHERE b.login = session_user;
    places := CASE WHEN computer_type = 2 THEN 0 WHEN cap IS NULL OR zrpp.has_kind('admin') THEN places
                   ELSE least(places, cap) END;
    IF computer_type <> 2 THEN
        PERFORM zrpp.release_runs(false, computer_name, 0);
    END IF;
    INSERT INTO zrpp.computers AS c (name, comp_type, cores, max_tasks, zr_version, heartbeat, incarnation)
    VALUES (computer_name, computer_type, core_count, places, suite_version, now(), new_incarnation)
    ON CONFLICT (name) DO UPDATE SET comp_type = excluded.comp_type, cores = excluded.cores,
        max_tasks = excluded.max_tasks, zr_version = excluded.zr_version, heartbeat = now(),
        incarnation = excluded.incarnation
     -- A monitor takes over only a monitor's row: a client's keeps its name,
     -- so that the server still sees what that client left running.
     WHERE (c.heartbeat IS NULL OR c.heartbeat < now() - lost_time * interval '1 millisecond')
       AND (excluded.comp_type <> 2 OR c.comp_type = 2)
    RETURNING c.id INTO taken;
    IF taken IS NOT NULL THEN
        RETURN QUERY SELECT taken, NULL::bigint, computer_type;
    ELSE
        RETURN QUERY SELECT NULL::integer, (extract(epoch FROM now() - c.heartbeat) * 1000)::bigint, c.comp_type
                       FROM zrpp.computers c WHERE c.name = computer_name;
    END IF;
END
$$;

-- The heartbeat of a registered daemon; false when its row was taken over.
CREATE FUNCTION zrpp.computer_heartbeat(computer_name text, own_incarnation bigint) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, CASE WHEN zrpp.has_kind('computer') THEN 'computer'
                                                   WHEN zrpp.has_kind('server') THEN 'server' ELSE 'monitor' END);
    UPDATE zrpp.computers c SET heartbeat = now() WHERE c.name = computer_name AND c.incarnation = own_incarnation;
    RETURN FOUND;
END
$$;

-- A daemon that stops: its name is free at once.
CREATE FUNCTION zrpp.computer_unregister(computer_name text, own_incarnation bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, CASE WHEN zrpp.has_kind('computer') THEN 'computer'
                                                   WHEN zrpp.has_kind('server') THEN 'server' ELSE 'monitor' END);
    UPDATE zrpp.computers c SET heartbeat = NULL WHERE c.name = computer_name AND c.incarnation = own_incarnation;
END
$$;

-- The starts ordered onto a computer, in the order of the claim.
CREATE FUNCTION zrpp.ordered_runs(computer_name text)
RETURNS TABLE (task_id bigint, run_attempt integer, request text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    RETURN QUERY SELECT t.id, t.attempt, coalesce(t.stop_request, '') FROM zrpp.tasks t
                  WHERE t.state = 'starting' AND t.computer = computer_name ORDER BY t.priority DESC, t.id;
END
$$;

-- Starts a run: only the start that was ordered, onto this computer, still
-- unstarted and not to be stopped. Gives what the worker needs, and the login
-- that posted it (a computer may run each task as its owner's account); no
-- row when nothing may run.
CREATE FUNCTION zrpp.run_start(task bigint, run_attempt integer, computer_name text)
RETURNS TABLE (task_name text, exe text, exe_params text, params text, run_time_limit bigint, owner name)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    RETURN QUERY
    UPDATE zrpp.tasks t SET state = 'running', started_at = now(), ordered_at = NULL, progress = 0
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'starting'
       AND t.stop_request IS NULL
    RETURNING t.name, t.exe, t.exe_params, t.params, coalesce(t.run_time_limit, zrpp.setting('default_run_time_limit')),
              t.owner_login;
END
$$;

-- A start that was asked to stop before it ran: cancelled, or removed
-- (`request` 'delete'). False when the start is no longer this computer's,
-- or that was not asked for.
CREATE FUNCTION zrpp.run_drop_unstarted(task bigint, run_attempt integer, computer_name text, request text)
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
        UPDATE zrpp.tasks t SET state = 'cancelled', ended_at = now(), ordered_at = NULL, stop_request = NULL,
                                reason = 'cancelled before it started' || coalesce(' by ' || asked_by, '')
         WHERE t.id = task;
        PERFORM zrpp.fail_dependents(ARRAY[task], 'was cancelled');
    END IF;
    RETURN true;
END
$$;

-- Which of `ids` are still this computer's running runs, with their attempts.
CREATE FUNCTION zrpp.held_runs(computer_name text, ids bigint[])
RETURNS TABLE (task_id bigint, run_attempt integer)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    RETURN QUERY SELECT t.id, t.attempt FROM zrpp.tasks t
                  WHERE t.id = ANY (ids) AND t.computer = computer_name AND t.state = 'running';
END
$$;

-- The stop requests of this computer's running runs.
CREATE FUNCTION zrpp.stop_requests(computer_name text)
RETURNS TABLE (task_id bigint, run_attempt integer, request text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    RETURN QUERY SELECT t.id, t.attempt, t.stop_request FROM zrpp.tasks t
                  WHERE t.computer = computer_name AND t.state = 'running' AND t.stop_request IS NOT NULL;
END
$$;

-- A run's progress (0 to 1). False, and recorded as fenced, when the run is
-- no longer this computer's.
CREATE FUNCTION zrpp.run_progress(task bigint, run_attempt integer, computer_name text, fraction double precision)
RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    UPDATE zrpp.tasks t SET progress = fraction
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'running';
    IF NOT FOUND THEN
        RETURN zrpp.fence(task, run_attempt, computer_name, 'progress');
    END IF;
    RETURN true;
END
$$;

-- A run's end: finished, failed or cancelled. A finished task makes each
-- waiting child whose last unfinished parent it was ready; a failed or
-- cancelled one fails its waiting dependents. A cancel names who asked for
-- it. False, and recorded as fenced, when the run is no longer this
-- computer's.
CREATE FUNCTION zrpp.run_end(task bigint, run_attempt integer, computer_name text, end_state text,
                             end_progress double precision, status integer, end_reason text, tail text)
RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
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
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'running';
    IF NOT FOUND THEN
        RETURN zrpp.fence(task, run_attempt, computer_name, end_state);
    END IF;
    IF end_state = 'finished' THEN
        UPDATE zrpp.tasks c SET unfinished_parents = c.unfinished_parents - 1,
               state = CASE WHEN c.unfinished_parents = 1 THEN 'ready' ELSE c.state END,
               ready_at = CASE WHEN c.unfinished_parents = 1 THEN now() ELSE c.ready_at END
          FROM zrpp.task_edges e WHERE e.parent = task AND e.child = c.id AND c.state = 'waiting';
    ELSE
        PERFORM zrpp.fail_dependents(ARRAY[task], CASE WHEN end_state = 'cancelled' THEN 'was cancelled' ELSE 'failed' END);
    END IF;
    RETURN true;
END
$$;

-- A run removed on request, once its worker has stopped. False, and
-- recorded as fenced, when the run is no longer this computer's or nobody
-- asked for its removal.
CREATE FUNCTION zrpp.run_deleted(task bigint, run_attempt integer, computer_name text) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    PERFORM 1 FROM zrpp.tasks t
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'running'
       AND t.stop_request = 'delete'
       FOR UPDATE;
    IF NOT FOUND THEN
        RETURN zrpp.fence(task, run_attempt, computer_name, 'deleted');
    END IF;
    -- Dependents are failed before the row goes, while its edges name them.
    PERFORM zrpp.fail_dependents(ARRAY[task], 'was deleted');
    DELETE FROM zrpp.tasks t WHERE t.id = task;
    RETURN true;
END
$$;

-- A run handed back by a daemon that stops cleanly: ready again, its attempt
-- given back. False, and recorded as fenced, when it is no longer this
-- computer's.
CREATE FUNCTION zrpp.run_hand_back(task bigint, run_attempt integer, computer_name text) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    UPDATE zrpp.tasks t SET state = 'ready', computer = NULL, attempt = greatest(t.attempt - 1, 0),
                            started_at = NULL, ordered_at = NULL, progress = 0, ready_at = now()
     WHERE t.id = task AND t.attempt = run_attempt AND t.computer = computer_name AND t.state = 'running';
    IF NOT FOUND THEN
        RETURN zrpp.fence(task, run_attempt, computer_name, 'handed back');
    END IF;
    RETURN true;
END
$$;

-- The starts ordered onto a computer that stops, before they ran: ready
-- again, their attempts given back. How many.
CREATE FUNCTION zrpp.hand_back_unstarted(computer_name text) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    handed integer;
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    UPDATE zrpp.tasks t SET state = 'ready', computer = NULL, attempt = greatest(t.attempt - 1, 0),
                            ordered_at = NULL, ready_at = now()
     WHERE t.computer = computer_name AND t.state = 'starting';
    GET DIAGNOSTICS handed = ROW_COUNT;
    RETURN handed;
END
$$;

-- ---------------------------------------------------------------------------
-- Servers. Each function checks its own condition on the database's clock.

-- Takes or renews the lease for `holder` for `server_lease` ms. The term,
-- which grows whenever another daemon takes the lease; NULL when another
-- server holds it.
CREATE FUNCTION zrpp.lease_renew(holder text, holder_incarnation bigint) RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    new_term bigint;
BEGIN
    PERFORM zrpp.require_bound(holder, 'server');
    UPDATE zrpp.leader_lease l SET
           term = l.term + CASE WHEN l.holder = lease_renew.holder AND l.incarnation = holder_incarnation
                                THEN 0 ELSE 1 END,
           holder = lease_renew.holder, incarnation = holder_incarnation,
           expires_at = now() + zrpp.setting('server_lease') * interval '1 millisecond'
     WHERE l.holder IS NULL OR l.expires_at IS NULL OR l.expires_at < now()
        OR (l.holder = lease_renew.holder AND l.incarnation = holder_incarnation)
    RETURNING l.term INTO new_term;
    RETURN new_term;
END
$$;

-- Gives the lease up at once.
CREATE FUNCTION zrpp.lease_release(holder text, holder_incarnation bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(holder, 'server');
    UPDATE zrpp.leader_lease l SET expires_at = NULL
     WHERE l.holder = lease_release.holder AND l.incarnation = holder_incarnation;
END
$$;

-- The client computers with what occupies them: whether each is connected,
-- its running count and its starts not yet running.
CREATE FUNCTION zrpp.computer_loads()
RETURNS TABLE (computer_id integer, name text, cores integer, max_tasks integer, zr_version text, zr_build integer,
               enabled boolean, connected boolean, running bigint, starting bigint[])
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    IF NOT zrpp.has_kind('server') THEN
        RAISE EXCEPTION 'login % may not read the computers'' loads: it is not of the server kind', session_user
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    RETURN QUERY
    SELECT c.id, c.name, c.cores, c.max_tasks, c.zr_version, c.zr_build, c.enabled,
           c.heartbeat IS NOT NULL
           AND c.heartbeat >= now() - zrpp.setting('lost_computer_time') * interval '1 millisecond',
           coalesce(r.running, 0), coalesce(r.starting, '{}')
      FROM zrpp.computers c LEFT JOIN (
          SELECT t.computer, count(*) FILTER (WHERE t.state = 'running') AS running,
                 array_agg(t.id) FILTER (WHERE t.state = 'starting') AS starting
            FROM zrpp.tasks t WHERE t.state IN ('starting', 'running') GROUP BY t.computer
      ) r ON r.computer = c.name
     WHERE c.comp_type = 1;
END
$$;

-- Orders starts: the n-th ready task (by priority, then ID) takes the n-th
-- place of `places` (computer IDs; only enabled client computers count). Each
-- start's attempt is counted here. The lease is checked in the same statement
-- and held shared until it ends, so that no start is ordered by a server that
-- no longer leads.
CREATE FUNCTION zrpp.claim_starts(holder text, holder_incarnation bigint, places integer[])
RETURNS TABLE (task_id bigint, computer_name text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(holder, 'server');
    RETURN QUERY
    WITH lease AS (
        SELECT 1 FROM zrpp.leader_lease l
         WHERE l.holder = claim_starts.holder AND l.incarnation = holder_incarnation
           AND l.expires_at > clock_timestamp() FOR SHARE
    ), place AS (
        SELECT p.n, c.name FROM unnest(places) WITH ORDINALITY AS p(computer, n)
          JOIN zrpp.computers c ON c.id = p.computer AND c.comp_type = 1 AND c.enabled
    ), locked AS (
        SELECT t.id, t.priority FROM zrpp.tasks t WHERE t.state = 'ready' AND EXISTS (SELECT 1 FROM lease)
         ORDER BY t.priority DESC, t.id LIMIT cardinality(places) FOR UPDATE SKIP LOCKED
    ), next AS (
        SELECT l.id, row_number() OVER (ORDER BY l.priority DESC, l.id) AS n FROM locked l
    )
    UPDATE zrpp.tasks t SET state = 'starting', computer = place.name, attempt = t.attempt + 1, ordered_at = now(),
                            started_at = NULL, progress = 0
      FROM next JOIN place ON place.n = next.n
     WHERE t.id = next.id
    RETURNING t.id, t.computer;
END
$$;

-- Releases the starts and runs of computers lost on the database's clock
-- (no heartbeat for `lost_computer_time`).
CREATE FUNCTION zrpp.release_lost_computers(OUT again integer, OUT failed integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    IF NOT zrpp.has_kind('server') THEN
        RAISE EXCEPTION 'login % may not release tasks: it is not of the server kind', session_user
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    SELECT r.again, r.failed INTO again, failed FROM zrpp.release_runs(false, '', 0) r;
END
$$;

-- Releases the starts not reported running within `start_timeout` ms (at
-- least 100).
CREATE FUNCTION zrpp.release_late_starts(start_timeout bigint, OUT again integer, OUT failed integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    IF NOT zrpp.has_kind('server') THEN
        RAISE EXCEPTION 'login % may not release tasks: it is not of the server kind', session_user
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    SELECT r.again, r.failed INTO again, failed FROM zrpp.release_runs(true, '', greatest(start_timeout, 100)) r;
END
$$;

-- Removes ended tasks older than `retention`, oldest first, in batches of
-- `batch` (at most `max_batches`), and the fenced reports of that age; and
-- the audit older than `audit_retention`. How many tasks went.
CREATE FUNCTION zrpp.prune_ended(batch integer, max_batches integer) RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    retention bigint := zrpp.setting('retention');
    audit_retention bigint := zrpp.setting('audit_retention');
    removed bigint := 0;
    rows integer;
BEGIN
    IF NOT zrpp.has_kind('server') THEN
        RAISE EXCEPTION 'login % may not remove ended tasks: it is not of the server kind', session_user
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF audit_retention > 0 THEN
        DELETE FROM zrpp.audit a WHERE a.at < now() - audit_retention * interval '1 millisecond';
    END IF;
    IF retention <= 0 THEN
        RETURN 0;
    END IF;
    FOR i IN 1 .. greatest(max_batches, 1) LOOP
        -- A row being changed now is left for the next pass.
        WITH old AS (
            SELECT t.id FROM zrpp.tasks t WHERE t.state IN ('finished', 'failed', 'cancelled')
               AND t.ended_at < now() - retention * interval '1 millisecond'
             ORDER BY t.ended_at LIMIT batch FOR UPDATE SKIP LOCKED
        )
        DELETE FROM zrpp.tasks t USING old WHERE t.id = old.id;
        GET DIAGNOSTICS rows = ROW_COUNT;
        removed := removed + rows;
        EXIT WHEN rows < batch;
    END LOOP;
    DELETE FROM zrpp.fenced_reports f WHERE f.at < now() - retention * interval '1 millisecond';
    RETURN removed;
END
$$;

-- ---------------------------------------------------------------------------
-- What every kind may read.

-- The public columns of every task: no parameters, Exe, ExeParams, details
-- or output. `owner` is the login that posted it.
CREATE VIEW zrpp.task_list AS
SELECT id, name, state, progress, computer, attempt, created_at, ready_at, ordered_at, started_at, ended_at,
       exit_status, reason, owner_login AS owner, owner_name, group_id, priority, stop_request, earlier_computers,
       no_retry, run_time_limit, unfinished_parents
  FROM zrpp.tasks;

CREATE VIEW zrpp.task_dependencies AS SELECT parent, child FROM zrpp.task_edges;

CREATE VIEW zrpp.computer_list AS
SELECT id, name, comp_type, cores, max_tasks, zr_version, zr_build, heartbeat, enabled FROM zrpp.computers;

CREATE VIEW zrpp.leader AS SELECT holder, expires_at, term FROM zrpp.leader_lease;

CREATE VIEW zrpp.settings AS SELECT key, value FROM zrpp.system_settings;

-- The logins of this store with their kinds and bindings (for admins).
CREATE VIEW zrpp.logins AS
SELECT m.rolname AS login, array_agg(k.kind ORDER BY k.kind) AS kinds, b.computer, b.max_tasks_cap
  FROM zrpp.login_kinds k
  JOIN pg_roles g ON g.rolname = k.role_name
  JOIN pg_auth_members a ON a.roleid = g.oid
  JOIN pg_roles m ON m.oid = a.member AND m.rolcanlogin
  LEFT JOIN zrpp.computer_logins b ON b.login = m.rolname
 GROUP BY m.rolname, b.computer, b.max_tasks_cap;

-- ---------------------------------------------------------------------------
-- Grants.

REVOKE ALL ON ALL TABLES IN SCHEMA zrpp FROM PUBLIC;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA zrpp FROM PUBLIC;
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA zrpp FROM PUBLIC;

DO $grants$
DECLARE
    submitter name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'submitter');
    operator name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'operator');
    computer name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'computer');
    server name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'server');
    monitor name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'monitor');
    grant_to text;
    fn text;
BEGIN
    EXECUTE format('GRANT USAGE ON SCHEMA zrpp TO %I, %I, %I, %I, %I', submitter, operator, computer, server, monitor);
    -- The store's number, which every program checks before it starts.
    EXECUTE format('GRANT SELECT ON zrpp.store_version, zrpp.settings TO %I, %I, %I, %I, %I',
                   submitter, operator, computer, server, monitor);
    -- Operators get the submitter's through their membership.
    EXECUTE format('GRANT SELECT ON zrpp.task_list, zrpp.task_dependencies, zrpp.computer_list, zrpp.leader TO %I, %I',
                   submitter, monitor);
    FOR grant_to, fn IN VALUES
        (submitter, 'zrpp.post_task(text, text, text, text, text, text, integer, numeric, integer, text, text, bigint[], boolean, bigint)'),
        (submitter, 'zrpp.cancel_tasks(bigint[])'),
        (submitter, 'zrpp.delete_tasks(bigint[])'),
        (submitter, 'zrpp.task_output(bigint)'),
        (submitter, 'zrpp.task_description(bigint)'),
        (operator, 'zrpp.set_computer_enabled(text, boolean)'),
        (operator, 'zrpp.set_system_setting(text, bigint)'),
        (operator, 'zrpp.read_audit(integer)'),
        (computer, 'zrpp.computer_register(text, integer, integer, integer, text, bigint)'),
        (server, 'zrpp.computer_register(text, integer, integer, integer, text, bigint)'),
        (monitor, 'zrpp.computer_register(text, integer, integer, integer, text, bigint)'),
        (computer, 'zrpp.computer_heartbeat(text, bigint)'),
        (server, 'zrpp.computer_heartbeat(text, bigint)'),
        (monitor, 'zrpp.computer_heartbeat(text, bigint)'),
        (computer, 'zrpp.computer_unregister(text, bigint)'),
        (server, 'zrpp.computer_unregister(text, bigint)'),
        (monitor, 'zrpp.computer_unregister(text, bigint)'),
        (computer, 'zrpp.ordered_runs(text)'),
        (computer, 'zrpp.run_start(bigint, integer, text)'),
        (computer, 'zrpp.run_drop_unstarted(bigint, integer, text, text)'),
        (computer, 'zrpp.held_runs(text, bigint[])'),
        (computer, 'zrpp.stop_requests(text)'),
        (computer, 'zrpp.run_progress(bigint, integer, text, double precision)'),
        (computer, 'zrpp.run_end(bigint, integer, text, text, double precision, integer, text, text)'),
        (computer, 'zrpp.run_deleted(bigint, integer, text)'),
        (computer, 'zrpp.run_hand_back(bigint, integer, text)'),
        (computer, 'zrpp.hand_back_unstarted(text)'),
        (server, 'zrpp.lease_renew(text, bigint)'),
        (server, 'zrpp.lease_release(text, bigint)'),
        (server, 'zrpp.computer_loads()'),
        (server, 'zrpp.claim_starts(text, bigint, integer[])'),
        (server, 'zrpp.release_lost_computers()'),
        (server, 'zrpp.release_late_starts(bigint)'),
        (server, 'zrpp.prune_ended(integer, integer)')
    LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO %I', fn, grant_to);
    END LOOP;
END
$grants$;

UPDATE zrpp.store_version SET version = 5;

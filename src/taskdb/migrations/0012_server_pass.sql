-- The server's pass in one statement: the late starts released, each
-- computer's free places worked out, the ready tasks claimed onto them and
-- the time until the earliest retry, instead of four round trips
-- (release_late_starts, computer_loads, claim_starts, next_retry_in). The old
-- functions stay for daemons of the version before.

-- The first row tells whether this server leads (nothing else happened when
-- it does not), the late starts released and the milliseconds until the
-- earliest retry still to come (NULL when none); every further row is one
-- start claimed. A computer's free places are its max_tasks less its starts
-- and runs, at most max_start_count of them (0: no limit); the places go to
-- the ready tasks one per computer in turn (computers by name), as
-- claim_starts takes them.
CREATE FUNCTION zrpp.server_pass(holder text, holder_incarnation bigint, start_timeout bigint,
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
    -- Held shared until the transaction ends: nothing is released or
    -- ordered by a server that no longer leads.
    PERFORM 1 FROM zrpp.leader_lease l
     WHERE l.holder = server_pass.holder AND l.incarnation = holder_incarnation
       AND l.expires_at > clock_timestamp() FOR SHARE;
    IF NOT FOUND THEN
        RETURN QUERY SELECT NULL::bigint, NULL::text, false, 0, 0, NULL::bigint;
        RETURN;
    END IF;
    SELECT r.again, r.failed INTO late_again, late_failed
      FROM zrpp.release_runs(true, '', greatest(start_timeout, 100)) r;

    SELECT coalesce(array_agg(c.id ORDER BY turn, c.name COLLATE "C"), '{}') INTO places
      FROM zrpp.computers c
      LEFT JOIN (SELECT t.computer, count(*) AS busy FROM zrpp.tasks t
                  WHERE t.state IN ('starting', 'running') GROUP BY t.computer) b ON b.computer = c.name
     CROSS JOIN LATERAL generate_series(1, CASE WHEN max_start_count > 0
                                                THEN least(c.max_tasks - coalesce(b.busy, 0), max_start_count)
                                                ELSE c.max_tasks - coalesce(b.busy, 0) END) AS turn
     WHERE c.comp_type = 1 AND c.enabled AND zrpp.orderable(c);

    -- Measured from the claims' own time, so that a retry falling due
    -- between the two is not missed by both.
    SELECT min(t.retry_at) INTO due FROM zrpp.tasks t WHERE t.state = 'ready' AND t.retry_at > now() AND NOT t.held;
    wait := CASE WHEN due IS NOT NULL THEN greatest(ceil(extract(epoch FROM due - clock_timestamp()) * 1000), 0) END;

    RETURN QUERY SELECT NULL::bigint, NULL::text, true, late_again, late_failed, wait;
    IF cardinality(places) > 0 THEN
        RETURN QUERY SELECT s.task_id, s.computer_name, NULL::boolean, NULL::integer, NULL::integer, NULL::bigint
                       FROM zrpp.claim_starts(holder, holder_incarnation, places) s;
    END IF;
END
$$;

DO $grants$
DECLARE
    server name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'server');
    fn text := 'zrpp.server_pass(text, bigint, bigint, bigint)';
BEGIN
    EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', fn);
    EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO %I', fn, server);
END
$grants$;

UPDATE zrpp.store_version SET version = 12;

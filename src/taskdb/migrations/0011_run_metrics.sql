-- What the monitor counts for its metrics: runs ended, their start delays
-- and run times, tasks posted and fenced reports.
--
-- No row holds a running count: every end or post would update that one row
-- and wait on it. The monitor counts the rows themselves instead, reading
-- only those written since its last read: the views below give each row the
-- transaction that last wrote it (`written_by`, a full transaction ID), so
-- that a read can skip what an earlier read saw already, and the indexes
-- below find the recent rows by their times.

-- When the start of an attempt could first have been ordered: the task's
-- ready time, or for a retry the end of its delay. NULL for attempts
-- ordered before it was kept.
ALTER TABLE zrpp.attempts ADD COLUMN ready_at timestamptz;

-- The monitor reads the ends, posts and fenced reports of the last moments.
CREATE INDEX attempts_ended_at ON zrpp.attempts (ended_at);
CREATE INDEX tasks_created_at ON zrpp.tasks (created_at);

-- Orders starts as before; each attempt's row notes when the task was ready.
CREATE OR REPLACE FUNCTION zrpp.claim_starts(holder text, holder_incarnation bigint, places integer[])
RETURNS TABLE (task_id bigint, computer_name text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    free text[];
    ids bigint[] := '{}';
    names text[] := '{}';
    readies timestamptz[] := '{}';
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
        SELECT t.id, t.fault_computers, greatest(t.ready_at, t.retry_at) AS ready FROM zrpp.tasks t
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
        readies := readies || candidate.ready;
        free[slot] := NULL;
        EXIT WHEN cardinality(ids) = cardinality(free);
    END LOOP;
    RETURN QUERY
    WITH ordered AS (
        UPDATE zrpp.tasks t SET state = 'starting', computer = p.name, attempt = t.attempt + 1, ordered_at = now(),
                                started_at = NULL, progress = 0, retry_at = NULL
          FROM unnest(ids, names, readies) AS p(id, name, ready)
         WHERE t.id = p.id
        RETURNING t.id, t.computer, t.attempt, p.ready
    ), recorded AS (
        -- An attempt number is never given twice; a row left by a store
        -- from before the history was kept is replaced.
        INSERT INTO zrpp.attempts AS a (task_id, attempt, computer, ordered_at, outcome, ready_at)
        SELECT o.id, o.attempt, o.computer, now(), 'running', o.ready FROM ordered o
        ON CONFLICT ON CONSTRAINT attempts_pkey DO UPDATE
           SET computer = excluded.computer, ordered_at = excluded.ordered_at, started_at = NULL, ended_at = NULL,
               outcome = 'running', exit_status = NULL, exit_signal = NULL, reason = NULL, output_tail = NULL,
               ready_at = excluded.ready_at
    )
    SELECT o.id, o.computer FROM ordered o;
END
$$;

-- ---------------------------------------------------------------------------
-- What the monitor reads for its metrics.
--
-- `written_by` is the full (64-bit) ID of the transaction that last wrote
-- the row: its 32-bit xmin placed in the epoch of the current snapshot (a
-- row's writer is never newer than the snapshot that sees it, nor older by
-- 2^32 transactions while it is recent).
CREATE VIEW zrpp.metric_attempt_ends AS
SELECT a.task_id, a.attempt, a.outcome, a.ready_at, a.started_at, a.ended_at,
       (pg_snapshot_xmax(pg_current_snapshot())::text::bigint
        - ((pg_snapshot_xmax(pg_current_snapshot())::text::bigint - a.xmin::text::bigint) & 4294967295))::text::xid8
           AS written_by
  FROM zrpp.attempts a
 WHERE a.outcome <> 'running' AND a.ended_at IS NOT NULL;

CREATE VIEW zrpp.metric_posts AS
SELECT t.id, t.created_at,
       (pg_snapshot_xmax(pg_current_snapshot())::text::bigint
        - ((pg_snapshot_xmax(pg_current_snapshot())::text::bigint - t.xmin::text::bigint) & 4294967295))::text::xid8
           AS written_by
  FROM zrpp.tasks t;

-- The reports that the guard of a write turned away (what a computer would
-- have written to a run that is no longer its own).
CREATE VIEW zrpp.fenced_report_list AS
SELECT f.id, f.at, f.task_id, f.attempt, f.computer, f.report,
       (pg_snapshot_xmax(pg_current_snapshot())::text::bigint
        - ((pg_snapshot_xmax(pg_current_snapshot())::text::bigint - f.xmin::text::bigint) & 4294967295))::text::xid8
           AS written_by
  FROM zrpp.fenced_reports f;

DO $grants$
DECLARE
    operator name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'operator');
    monitor name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'monitor');
BEGIN
    EXECUTE format('GRANT SELECT ON zrpp.metric_attempt_ends, zrpp.metric_posts TO %I', monitor);
    -- An operator looks into fenced reports too.
    EXECUTE format('GRANT SELECT ON zrpp.fenced_report_list TO %I, %I', monitor, operator);
END
$grants$;

UPDATE zrpp.store_version SET version = 11;

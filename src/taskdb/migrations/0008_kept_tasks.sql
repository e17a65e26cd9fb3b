-- A computer keeps files of the tasks it ran (their output logs) in a
-- directory of its own and removes those whose tasks have left the store
-- (removed, or pruned by retention). It cannot read the task table: this
-- function tells it which of the IDs it holds files for are still there.

-- Which of `ids` (at most 10000 at a time) are tasks in the store.
CREATE FUNCTION zrpp.kept_tasks(computer_name text, ids bigint[]) RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, 'computer');
    IF cardinality(ids) > 10000 THEN
        RAISE EXCEPTION 'at most 10000 IDs at a time, not %', cardinality(ids)
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    RETURN QUERY SELECT t.id FROM zrpp.tasks t WHERE t.id = ANY (ids);
END
$$;

DO $grants$
DECLARE
    computer name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'computer');
BEGIN
    REVOKE EXECUTE ON FUNCTION zrpp.kept_tasks(text, bigint[]) FROM PUBLIC;
    EXECUTE format('GRANT EXECUTE ON FUNCTION zrpp.kept_tasks(text, bigint[]) TO %I', computer);
END
$grants$;

UPDATE zrpp.store_version SET version = 8;

-- What the daemons need: when a start was ordered (its time-out counts from
-- there), the lease's term, an index over the tasks that occupy computers,
-- and the wake-ups. NOTIFY is only a hint: the daemons poll as well.
--
-- Channels:
--   zrpp_server          tasks became ready, a place on a computer came free,
--                        or a computer came, went or was enabled
--   zrpp_computer_<id>   a start was ordered onto computer <id>, or one of its
--                        tasks got a stop request

ALTER TABLE zrpp.tasks ADD COLUMN ordered_at timestamptz;
ALTER TABLE zrpp.leader_lease ADD COLUMN term bigint NOT NULL DEFAULT 0;

CREATE INDEX tasks_on_computers ON zrpp.tasks (computer) WHERE state IN ('starting', 'running');

CREATE FUNCTION zrpp.notify_server() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    -- Identical notifications of one transaction reach a listener once.
    PERFORM pg_notify('zrpp_server', '');
    RETURN NULL;
END
$$;

CREATE FUNCTION zrpp.notify_computer() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    target integer;
BEGIN
    SELECT id INTO target FROM zrpp.computers WHERE name = NEW.computer;
    IF FOUND THEN
        PERFORM pg_notify('zrpp_computer_' || target, '');
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER tasks_ready_notify AFTER INSERT OR UPDATE OF state ON zrpp.tasks
    FOR EACH ROW WHEN (NEW.state = 'ready') EXECUTE FUNCTION zrpp.notify_server();

CREATE TRIGGER tasks_place_free_notify AFTER UPDATE OF state ON zrpp.tasks
    FOR EACH ROW WHEN (OLD.state IN ('starting', 'running') AND NEW.state NOT IN ('starting', 'running'))
    EXECUTE FUNCTION zrpp.notify_server();

CREATE TRIGGER tasks_place_deleted_notify AFTER DELETE ON zrpp.tasks
    FOR EACH ROW WHEN (OLD.state IN ('starting', 'running')) EXECUTE FUNCTION zrpp.notify_server();

CREATE TRIGGER computers_notify AFTER INSERT OR DELETE OR UPDATE OF enabled, incarnation, max_tasks ON zrpp.computers
    FOR EACH ROW EXECUTE FUNCTION zrpp.notify_server();

CREATE TRIGGER tasks_ordered_notify AFTER UPDATE OF state ON zrpp.tasks
    FOR EACH ROW WHEN (NEW.state = 'starting' AND NEW.computer IS NOT NULL)
    EXECUTE FUNCTION zrpp.notify_computer();

CREATE TRIGGER tasks_stop_notify AFTER UPDATE OF stop_request ON zrpp.tasks
    FOR EACH ROW WHEN (NEW.stop_request IS NOT NULL AND NEW.computer IS NOT NULL)
    EXECUTE FUNCTION zrpp.notify_computer();

UPDATE zrpp.store_version SET version = 3;

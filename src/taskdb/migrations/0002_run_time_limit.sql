-- Failure handling: a run-time limit per task (NULL: the system default) and
-- an index over ended tasks for pruning after the retention time.

ALTER TABLE zrpp.tasks
    ADD COLUMN run_time_limit bigint CHECK (run_time_limit IS NULL OR run_time_limit = 0 OR run_time_limit >= 100);

CREATE INDEX tasks_ended ON zrpp.tasks (ended_at) WHERE state IN ('finished', 'failed', 'cancelled');

UPDATE zrpp.store_version SET version = 2;

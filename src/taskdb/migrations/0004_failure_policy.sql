-- The failure policy: tasks that must not run twice, the computers a task
-- ran on before its present attempt, and a record of the reports that the
-- guard of a write turned away (late reports of a computer that was counted
-- as lost, or of a worker whose task was taken away).

ALTER TABLE zrpp.tasks
    ADD COLUMN no_retry boolean NOT NULL DEFAULT false,
    ADD COLUMN earlier_computers text[] NOT NULL DEFAULT '{}';

-- One row per turned-away report; nothing in it changed a task. Kept for the
-- retention time like ended tasks.
CREATE TABLE zrpp.fenced_reports (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at timestamptz NOT NULL DEFAULT now(),
    task_id bigint NOT NULL,
    attempt integer NOT NULL,
    computer text NOT NULL,
    report text NOT NULL   -- what it would have written: finished, failed, progress, ...
);
CREATE INDEX fenced_reports_at ON zrpp.fenced_reports (at);

UPDATE zrpp.store_version SET version = 4;

// A goal's or project's status, dates, visibility and progress.

import { readProperties, statusesFor } from "../../store/model";
import type { Item } from "../../store/types";
import { STATUS_LABELS } from "../lists/labels";
import type { Progress } from "../lists/pageRows";
import { DayField, FieldRow, Section } from "./fields";
import { setProperty } from "./edit";
import { percent, publicText, visibilityOf, visibilityValue, type Visibility } from "./plan";
import { SelectField } from "./TodoSection";

const day = (value: unknown) => (typeof value === "string" && value ? value : null);

export function PlanSection({ item, progress }: { item: Item; progress: Progress }) {
  const props = readProperties(item);
  const status = typeof props.status === "string" ? props.status : "not_started";
  const options = Object.fromEntries(statusesFor(item.type).map((s) => [s, STATUS_LABELS[s] ?? s]));
  const start = day(props.start_date);
  const visibility = visibilityOf(item);
  const choose = (choice: Visibility) => {
    if (choice !== visibility) void setProperty(item, "visibility", visibilityValue(choice));
  };
  return (
    <>
      <Section className="compact">
        <SelectField label="Status" value={status} options={options} onChange={(v) => void setProperty(item, "status", v)} />
        <FieldRow label="Starts">
          <DayField label="Starts" value={start} onCommit={(d) => void setProperty(item, "start_date", d ?? undefined)} />
        </FieldRow>
        <FieldRow label="Ends">
          <DayField
            label="Ends"
            value={day(props.end_date)}
            min={start ?? undefined}
            minHint="The end can't be before the start"
            onCommit={(d) => void setProperty(item, "end_date", d ?? undefined)}
          />
        </FieldRow>
        <FieldRow label="Deadline">
          <DayField label="Deadline" value={day(props.due_date)} onCommit={(d) => void setProperty(item, "due_date", d ?? undefined)} />
        </FieldRow>
        <FieldRow label="Visibility">
          <div className="segmented" role="radiogroup" aria-label="Visibility">
            {(["private", "public"] as const).map((choice) => (
              <button key={choice} type="button" role="radio" aria-checked={visibility === choice} className={visibility === choice ? "on" : ""} onClick={() => choose(choice)}>
                {choice === "public" ? "Public" : "Private"}
              </button>
            ))}
          </div>
        </FieldRow>
        {visibility === "public" && <p className="field-note">{publicText(item.type)}</p>}
      </Section>
      <Section title="Progress">
        <div className="progress" role="group" aria-label="Progress">
          <div className="progress-bar" aria-hidden>
            <span style={{ width: `${percent(progress)}%` }} />
          </div>
          <span className="progress-text">
            {progress.done} of {progress.total} · {percent(progress)} %
          </span>
        </div>
      </Section>
    </>
  );
}

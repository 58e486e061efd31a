// A quiet line while saves keep failing (the browser's storage went away, the
// disk is full): edits are kept in memory and retried, and the person should
// know before closing the window. Gone with the first save that succeeds.

import { useEffect, useState, useSyncExternalStore } from "react";
import { onSaveTrouble, savesFailingSince } from "../../store/instance";

export const SAVE_TROUBLE_TEXT = "Changes are not being saved — retrying…";
/** A failure that a retry mends at once is not worth a word; one that lasts this long is. */
export const SAVE_TROUBLE_AFTER_MS = 3000;

export function SaveTrouble() {
  const since = useSyncExternalStore(onSaveTrouble, savesFailingSince);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (since === null) {
      setShown(false);
      return;
    }
    const wait = since + SAVE_TROUBLE_AFTER_MS - Date.now();
    if (wait <= 0) {
      setShown(true);
      return;
    }
    const timer = window.setTimeout(() => setShown(true), wait);
    return () => window.clearTimeout(timer);
  }, [since]);
  return (
    <div className="save-trouble-region" role="status" aria-live="polite">
      {shown && <div className="save-trouble">{SAVE_TROUBLE_TEXT}</div>}
    </div>
  );
}

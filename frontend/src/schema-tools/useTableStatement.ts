import { useState } from 'react';
import { errorText } from '../stores/commands';
import { runTableStatement } from './runStatement';
import { useMounted } from './useMounted';

/**
 * Runs one dialog's statement: the dialog closes on success, and keeps its
 * error (and stays usable) on failure. Answers after it closed are dropped.
 */
export function useTableStatement(
  connectionId: string,
  database: string,
  onClose: () => void,
  onSuccess: (() => void) | undefined,
) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();

  const run = async (sql: string, selected: string | null) => {
    setError(null);
    setRunning(true);
    try {
      await runTableStatement(connectionId, sql, selected, database);
    } catch (e) {
      if (!mounted.current) return;
      setError(errorText(e));
      setRunning(false);
      return;
    }
    // Closed meanwhile: its close has happened, and a later one would close whatever opened since.
    if (!mounted.current) return;
    onSuccess?.();
    onClose();
  };

  return { running, error, setError, run };
}

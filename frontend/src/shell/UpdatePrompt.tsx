import { RestartQuestion } from './RestartQuestion';
import { UpdateDialog } from './UpdateDialog';
import { useUpdateCheck } from './useUpdateCheck';

/** Runs the update check once and shows its offer, or nothing. */
export function UpdatePrompt() {
  const check = useUpdateCheck();
  if (check.installed !== null) {
    return (
      <RestartQuestion
        version={check.installed}
        restarting={check.restarting}
        error={check.restartError}
        onLater={check.restartLater}
        onRestart={check.restartNow}
      />
    );
  }
  if (check.checking || check.update === null) return null;
  const { version, date, body, mandatory } = check.update;
  return (
    <UpdateDialog
      version={version}
      date={date}
      body={body}
      mandatory={mandatory}
      downloading={check.downloading}
      progress={check.progress}
      error={check.error}
      onDismiss={check.dismiss}
      onUpdate={check.apply}
    />
  );
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { is_packaged_msix } from '../stores/commands';
import { processRestart, updaterCheck, updaterDownloadAndInstall, type UpdateOffer } from '../stores/plugins';
import { failureText, findUpdate, progressAfter, type UpdateInfo } from './updateOffer';

interface State {
  update: UpdateInfo | null;
  checking: boolean;
  downloading: boolean;
  progress: number;
  error: string | null;
  /** The version installed after its dialog was put away, waiting for the user's word to restart. */
  installed: string | null;
  restarting: boolean;
  restartError: string | null;
}

export interface UpdateCheck extends State {
  dismiss(): void;
  apply(): void;
  restartNow(): void;
  restartLater(): void;
}

const INITIAL: State = {
  update: null,
  checking: true,
  downloading: false,
  progress: 0,
  error: null,
  installed: null,
  restarting: false,
  restartError: null,
};

/** Asks once, when first mounted, whether a newer version is offered; downloads, installs and restarts on apply. */
export function useUpdateCheck(): UpdateCheck {
  const [state, setState] = useState<State>(INITIAL);
  const handle = useRef<UpdateOffer | null>(null);
  const alive = useRef(true);

  const change = useCallback((next: (s: State) => State) => {
    if (alive.current) setState(next);
  }, []);

  useEffect(() => {
    // Answers that arrive after the prompt has gone change nothing.
    let live = true;
    alive.current = true;
    findUpdate({ isPackagedMsix: is_packaged_msix, check: updaterCheck })
      .then((found) => {
        if (!found || !live) return;
        handle.current = found.handle;
        setState((s) => ({ ...s, update: found.info }));
      })
      .catch((e: unknown) => console.error('Update check failed:', e))
      .finally(() => {
        if (live) setState((s) => ({ ...s, checking: false }));
      });
    return () => {
      live = false;
      alive.current = false;
    };
  }, []);

  const dismiss = useCallback(() => {
    handle.current = null;
    change((s) => ({ ...s, update: null }));
  }, [change]);

  const apply = useCallback(() => {
    const held = handle.current;
    if (!held) return;
    change((s) => ({ ...s, downloading: true, error: null, progress: 0 }));
    void (async () => {
      try {
        await updaterDownloadAndInstall(held.rid, (event) =>
          change((s) => ({ ...s, progress: progressAfter(s.progress, event) })),
        );
        if (handle.current !== held) {
          // The dialog was put away while the download ran: the user is working,
          // and a restart would throw away unsaved edits and tab texts.
          change((s) => ({ ...s, downloading: false, installed: held.version }));
          return;
        }
        await processRestart();
      } catch (e) {
        console.error('Update failed:', e);
        change((s) => ({ ...s, error: failureText(e), downloading: false }));
      }
    })();
  }, [change]);

  const restartNow = useCallback(() => {
    change((s) => ({ ...s, restarting: true, restartError: null }));
    processRestart().catch((e: unknown) => {
      console.error('Update failed:', e);
      const text = e instanceof Error ? e.message : 'Falha ao reiniciar o QuenfelDb';
      change((s) => ({ ...s, restarting: false, restartError: text }));
    });
  }, [change]);

  const restartLater = useCallback(() => {
    change((s) => ({ ...s, installed: null }));
  }, [change]);

  return { ...state, dismiss, apply, restartNow, restartLater };
}

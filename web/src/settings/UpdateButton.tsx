import { useEffect, useRef, useState } from 'react';
import { CircleArrowUp, CircleCheck, LoaderCircle } from 'lucide-react';
import { checkForUpdate, downloadAndInstallUpdate, errorText, invoke } from '../kit/bridge';
import { isObject } from '../kit/model';

type Phase = 'idle' | 'downloading' | 'installing' | 'done' | 'error';

interface FoundUpdate {
  version: string;
}

function readUpdate(v: unknown): FoundUpdate | null {
  if (!isObject(v) || typeof v.version !== 'string' || v.version === '') return null;
  return { version: v.version };
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

export function UpdateButton() {
  const [checking, setChecking] = useState(false);
  const [update, setUpdate] = useState<FoundUpdate | null>(null);
  const [phase, setPhase] = useState<Phase>('idle');
  const [percent, setPercent] = useState(0);
  const [, setFailure] = useState<string | null>(null);
  const busy = useRef({ checking: false, phase: 'idle' as Phase });
  busy.current.phase = phase;

  useEffect(() => {
    let disposed = false;
    if (busy.current.checking || busy.current.phase !== 'idle') return undefined;
    busy.current.checking = true;
    setChecking(true);
    checkForUpdate()
      .then((answer) => {
        if (!disposed) setUpdate(readUpdate(answer));
      })
      .catch((e) => console.error('Failed to check for updates:', e))
      .finally(() => {
        busy.current.checking = false;
        if (!disposed) setChecking(false);
      });
    return () => {
      disposed = true;
    };
  }, []);

  const install = async () => {
    setPhase('downloading');
    setPercent(0);
    let downloaded = 0;
    let total = 0;
    try {
      await downloadAndInstallUpdate((e) => {
        const data = isObject(e.data) ? e.data : {};
        if (e.event === 'Started') total = num(data.contentLength);
        else if (e.event === 'Progress') {
          downloaded += num(data.chunkLength);
          if (total > 0) setPercent(Math.min(100, Math.round((100 * downloaded) / total)));
        } else if (e.event === 'Finished') setPhase('installing');
      });
      setPhase('done');
      setTimeout(() => {
        invoke('relaunch_app').catch((e) => {
          console.error('Failed to restart app automatically:', e);
          setFailure('Failed to auto-restart. Please restart Zemti manually.');
        });
      }, 1000);
    } catch (e) {
      console.error('Update failed:', e);
      setPhase('error');
      setFailure(errorText(e) || 'Failed to install update.');
    }
  };

  const pill = 'inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[10px] font-bold';
  if (phase === 'downloading' || phase === 'installing') {
    return (
      <span className={`${pill} bg-brand/15 text-brand`} role="status">
        <LoaderCircle size={10} className="animate-spin" aria-hidden />
        {phase === 'downloading' ? `${percent}%` : 'Installing...'}
      </span>
    );
  }
  if (phase === 'done' && update) {
    return (
      <span className={`${pill} bg-green-500/15 text-green-500`} role="status">
        <CircleCheck size={10} aria-hidden />
        Restarting...
      </span>
    );
  }
  if (update && (phase === 'idle' || phase === 'error') && !checking) {
    return (
      <button type="button" onClick={install} className={`${pill} animate-pulse bg-brand text-white hover:bg-brand-hover`}>
        <CircleArrowUp size={10} aria-hidden />
        {`Update ${update.version}`}
      </button>
    );
  }
  return null;
}

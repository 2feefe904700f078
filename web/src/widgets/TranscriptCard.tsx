import { useEffect, useRef, useState } from 'react';
import { motion } from 'framer-motion';
import { CircleAlert, CircleCheck, Clipboard, FileText, Sparkles } from 'lucide-react';
import { invoke } from '../kit/bridge';
import type { TranscriptionReady } from '../kit/model';

export function timingsText(transcriptionMs: number | null, cleanupMs: number | null): string | null {
  if (transcriptionMs === null && cleanupMs === null) return null;
  let s = transcriptionMs !== null ? `${transcriptionMs}ms` : '';
  if (cleanupMs !== null) s += ` + ${cleanupMs}ms cleanup`;
  return s;
}

async function writeClipboard(text: string): Promise<void> {
  if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
    throw new Error('Clipboard unavailable');
  }
  await navigator.clipboard.writeText(text);
}

export function TranscriptCard({ result }: { result: TranscriptionReady }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const raw = result.original.trim();
  const showRaw = raw !== '' && raw !== result.text.trim();
  const timings = timingsText(result.transcription_ms, result.cleanup_ms);

  const copy = async () => {
    try {
      await writeClipboard(result.text);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      invoke('test_injection', { text: result.text }).catch(() => undefined);
    }
  };

  return (
    <motion.article
      aria-label="Last transcript"
      className="w-full max-w-md overflow-hidden rounded-xl border border-border bg-surface"
      initial={{ opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0 }}
      exit={{ opacity: 0, y: -8 }}
      transition={{ type: 'spring', stiffness: 300, damping: 25 }}
    >
      <header className="flex items-center justify-between gap-2 border-b border-border px-3.5 py-2 text-xs text-fg-subtle">
        <div className="flex min-w-0 items-center gap-1.5">
          <FileText size={12} aria-hidden />
          <span>
            {result.duration_secs.toFixed(1)}s · {result.mode}
          </span>
          {result.llm_polished ? (
            <span className="flex items-center gap-1 text-brand">
              <Sparkles size={10} aria-hidden />
              polished
            </span>
          ) : null}
        </div>
        <div className="flex shrink-0 items-center gap-2.5">
          {result.injected ? (
            <span className="flex items-center gap-1 text-success">
              <CircleCheck size={11} aria-hidden />
              inserted
            </span>
          ) : (
            <span className="flex items-center gap-1 text-warning">
              <CircleAlert size={11} aria-hidden />
              not inserted
            </span>
          )}
          <button
            type="button"
            onClick={copy}
            className="flex items-center gap-1 rounded px-1.5 py-0.5 text-fg-muted transition-colors hover:bg-surface-hover hover:text-fg"
          >
            <Clipboard size={10} aria-hidden />
            {copied ? 'copied!' : 'copy'}
          </button>
        </div>
      </header>
      <p className="selectable whitespace-pre-wrap break-words px-3.5 py-3 text-sm leading-relaxed text-fg">{result.text}</p>
      {showRaw ? (
        <details className="px-3.5 pb-3 text-xs">
          <summary className="cursor-pointer text-fg-subtle hover:text-fg-muted">Show raw transcript</summary>
          <p className="selectable mt-1.5 whitespace-pre-wrap break-words italic text-fg-muted">{result.original}</p>
        </details>
      ) : null}
      {timings !== null ? (
        <footer className="whitespace-pre border-t border-border px-3.5 py-1.5 font-mono text-xs text-fg-subtle">{timings}</footer>
      ) : null}
    </motion.article>
  );
}

import { useState } from 'react';
import { motion } from 'framer-motion';
import { CircleAlert, Cpu, Download } from 'lucide-react';
import { errorText } from '../kit/bridge';
import type { DownloadProgress, ModelStatus } from '../kit/model';

const SIZE_LABELS: Record<string, string> = {
  'ggml-large-v3-turbo.bin': '~1.6GB',
  'ggml-tiny.en.bin': '~75MB',
  'ggml-base.en.bin': '~147MB',
};

export function modelSizeLabel(modelName: string): string {
  return Object.prototype.hasOwnProperty.call(SIZE_LABELS, modelName) ? SIZE_LABELS[modelName] : '~466MB';
}

export interface DownloadView {
  downloading: boolean;
  percent: number;
  subtitle: string;
}

const isNonZero = (n: number | null | undefined): n is number => typeof n === 'number' && Number.isFinite(n) && n !== 0;

/** What the card shows for a held progress (none: not downloading). */
export function downloadView(progress: DownloadProgress | null): DownloadView {
  if (!progress || progress.progress === 1) return { downloading: false, percent: 0, subtitle: '' };
  const percent = isNonZero(progress.progress) ? Math.round(100 * progress.progress) : 0;
  const downloadedMb = Math.round((Number.isFinite(progress.downloaded_bytes) ? progress.downloaded_bytes : 0) / 1_000_000);
  const totalMb = isNonZero(progress.total_bytes) ? Math.round(progress.total_bytes / 1_000_000) : null;
  const subtitle = totalMb === null ? `${downloadedMb}MB downloaded` : `${downloadedMb}MB / ${totalMb}MB`;
  return { downloading: true, percent: Math.max(0, Math.min(100, percent)), subtitle };
}

interface ModelCardProps {
  status: ModelStatus | null;
  progress: DownloadProgress | null;
  onDownload: () => Promise<unknown>;
  loading: boolean;
}

export function ModelCard({ status, progress, onDownload, loading }: ModelCardProps) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  if (loading || !status) return null;
  const view = downloadView(progress);

  const download = async () => {
    setFailure(null);
    setBusy(true);
    try {
      await onDownload();
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <motion.section
      aria-label="Speech model"
      className="rounded-xl border border-border bg-surface px-4 py-3.5"
      initial={{ opacity: 0, y: -8, scale: 0.98 }}
      animate={{ opacity: 1, y: 0, scale: 1 }}
      transition={{ type: 'spring', stiffness: 300, damping: 25 }}
    >
      <div className="flex items-center gap-3">
        {view.downloading ? (
          <Cpu size={18} className="shrink-0 animate-pulse text-brand" aria-hidden />
        ) : (
          <Download size={18} className="shrink-0 text-fg-muted" aria-hidden />
        )}
        <div className="min-w-0 flex-1">
          <p className="text-sm font-medium text-fg">
            {view.downloading ? 'Downloading speech model…' : 'Local model needed'}
          </p>
          <p className="text-xs text-fg-subtle">
            {view.downloading
              ? view.subtitle
              : `${modelSizeLabel(status.model_name)} one-time download for offline dictation.`}
          </p>
        </div>
        {view.downloading ? null : (
          <button
            type="button"
            onClick={download}
            disabled={busy}
            className="shrink-0 rounded-lg bg-brand px-3 py-1.5 text-xs font-semibold text-white transition-colors hover:bg-brand-hover disabled:opacity-60"
          >
            {busy ? 'Starting…' : 'Download'}
          </button>
        )}
      </div>
      {view.downloading ? (
        <div
          className="mt-3 h-1.5 overflow-hidden rounded-full bg-bg"
          role="progressbar"
          aria-label="Download progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={view.percent}
        >
          <div
            className="h-full rounded-full bg-brand transition-[width] duration-200 ease-out"
            style={{ width: `${view.percent}%` }}
          />
        </div>
      ) : null}
      {failure ? (
        <p className="mt-2 flex items-center gap-1.5 text-xs text-danger" role="alert">
          <CircleAlert size={12} className="shrink-0" aria-hidden />
          <span className="min-w-0 break-words">{failure}</span>
        </p>
      ) : null}
    </motion.section>
  );
}

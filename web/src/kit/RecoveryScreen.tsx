import { Component, type ErrorInfo, type ReactNode } from 'react';

interface Props {
  children?: ReactNode;
}

interface State {
  hasError: boolean;
  message: string | null;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  try {
    return String(error);
  } catch {
    return '';
  }
}

/** Shows a way out instead of a blank window when rendering fails. */
export class RecoveryScreen extends Component<Props, State> {
  state: State = { hasError: false, message: null };

  static getDerivedStateFromError(error: unknown): State {
    return { hasError: true, message: messageOf(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('Zemti renderer crashed', error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.hasError) return this.props.children;
    const { message } = this.state;
    return (
      <div
        role="alert"
        className="fixed inset-0 flex items-center justify-center p-6 text-white"
        style={{ background: '#09090B' }}
      >
        <div className="w-full max-w-md rounded-[28px] border border-white/10 bg-white/5 p-7 backdrop-blur-xl">
          <p className="text-[11px] font-semibold uppercase tracking-[0.2em] text-white/50">Zemti recovery</p>
          <h1 className="mt-3 text-xl font-semibold">The app hit a startup problem.</h1>
          <p className="mt-2 text-sm leading-relaxed text-white/70">
            Instead of a blank screen, Zemti now stops here and tells us the renderer failed. You can reload
            immediately and keep going.
          </p>
          {message ? (
            <pre className="selectable mt-4 overflow-x-auto rounded-xl bg-black/40 p-3 font-mono text-xs text-white/80">
              {message}
            </pre>
          ) : null}
          <button
            type="button"
            onClick={() => window.location.reload()}
            className="mt-5 rounded-full bg-white px-5 py-2 text-sm font-semibold text-black hover:bg-white/90"
          >
            Reload Zemti
          </button>
        </div>
      </div>
    );
  }
}

import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { MotionConfig } from 'framer-motion';
import { RecoveryScreen } from './RecoveryScreen';
import './animations.css';

/** Starts a page: strict mode, the recovery screen, and the user's motion preference. */
export function mountPage(elementId: string, page: ReactNode): void {
  const el = document.getElementById(elementId);
  if (!el) throw new Error(`Missing mount element #${elementId}`);
  createRoot(el).render(
    <StrictMode>
      <RecoveryScreen>
        <MotionConfig reducedMotion="user">{page}</MotionConfig>
      </RecoveryScreen>
    </StrictMode>,
  );
}

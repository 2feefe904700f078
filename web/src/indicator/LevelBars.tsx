import { motion } from 'framer-motion';

const WEIGHTS = [0.35, 0.65, 1, 0.72, 0.4];

export function barHeight(level: number, weight: number): number {
  return 5 + Math.max(level, 0.08) * weight * 14;
}

export function LevelBars({ level }: { level: number }) {
  const opacity = 0.8 + Math.min(level, 0.5) * 0.2;
  return (
    <div className="flex h-5 items-center justify-center gap-[3px]" aria-hidden data-testid="level-bars">
      {WEIGHTS.map((w, i) => (
        <motion.span
          key={i}
          className="w-[3px] rounded-full bg-white"
          style={{ boxShadow: '0 0 4px rgba(255,255,255,0.3)' }}
          initial={false}
          animate={{ height: barHeight(level, w), opacity }}
          transition={{ type: 'spring', stiffness: 500, damping: 28 }}
        />
      ))}
    </div>
  );
}

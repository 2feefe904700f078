import logoUrl from '../assets/logo.svg';
import { cn } from '../kit/cn';

interface LogoProps {
  size?: number;
  markOnly?: boolean;
  className?: string;
}

export function Logo({ size = 48, markOnly = false, className }: LogoProps) {
  return (
    <div className={cn('flex items-center gap-3', className)}>
      <img
        src={logoUrl}
        alt="Zemti"
        width={size}
        height={size}
        draggable={false}
        className="rounded-[12px]"
        style={{ width: size, height: size }}
      />
      {markOnly ? null : (
        <span className="font-bold tracking-tight text-fg" style={{ fontSize: size * 0.55 }}>
          Zemti
        </span>
      )}
    </div>
  );
}

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './mic-indicator.html', './src/**/*.{ts,tsx}'],
  theme: {
    extend: {
      colors: {
        bg: 'var(--bg)',
        surface: 'var(--surface)',
        'surface-hover': 'var(--surface-hover)',
        border: 'var(--border)',
        fg: 'var(--fg)',
        'fg-muted': 'var(--fg-muted)',
        'fg-subtle': 'var(--fg-subtle)',
        brand: { DEFAULT: '#6366F1', hover: '#4F46E5' },
        local: '#10B981',
        cloud: '#3B82F6',
        success: '#10B981',
        warning: '#F59E0B',
        danger: '#EF4444',
        'green-500': '#22C55E',
      },
      fontFamily: {
        sans: ['Inter', 'system-ui', '-apple-system', 'BlinkMacSystemFont', 'Segoe UI', 'Roboto', 'Noto Sans', 'Ubuntu', 'Cantarell', 'Helvetica Neue', 'sans-serif'],
        mono: ['ui-monospace', 'SF Mono', 'Monaco', 'Menlo', 'monospace'],
      },
      keyframes: {
        rotate: { to: { transform: 'rotate(360deg)' } },
        blob: {
          '0%, 100%': { borderRadius: '60% 40% 30% 70%/60% 30% 70% 40%' },
          '50%': { borderRadius: '30% 60% 70% 40%/50% 60% 30%' },
        },
        // Endless motion is CSS, tied to its element: it ends when the element goes.
        'ring-out': {
          from: { transform: 'scale(1)', opacity: '0.5' },
          to: { transform: 'scale(1.3)', opacity: '0' },
        },
        // From below into the element's own place (its hover lift included).
        'pill-in': {
          from: { transform: 'translateY(12px) scale(0.9)', opacity: '0' },
        },
      },
      animation: {
        rotate: 'rotate 1s linear infinite',
        blob: 'blob 3s ease-in-out infinite',
        'ring-out': 'ring-out 1.4s ease-out infinite',
        'pill-in': 'pill-in 0.45s cubic-bezier(0.34, 1.3, 0.64, 1)',
      },
    },
  },
  plugins: [],
};

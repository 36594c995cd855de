// The last 32 latency samples as a line over a shaded area, with the
// minimum, mean and maximum of the samples that got an answer.
import "./network.css";

export const CHART_WIDTH = 320;
export const CHART_HEIGHT = 80;

export interface ChartGeometry {
  line: string;
  area: string;
  min: number;
  avg: number;
  max: number;
}

// A sample of 0 (no answer) sits on the bottom edge; the scale's top is 1.2
// times the largest sample.
export function latencyChartGeometry(history: number[]): ChartGeometry {
  const valid = history.filter((sample) => sample > 0);
  if (valid.length === 0) return { line: "", area: "", min: 0, avg: 0, max: 0 };
  const min = Math.min(...valid);
  const max = Math.max(...valid);
  const avg = valid.reduce((sum, sample) => sum + sample, 0) / valid.length;
  const top = max * 1.2 || 1;
  const step = history.length > 1 ? CHART_WIDTH / (history.length - 1) : 0;
  const line = history
    .map((sample, i) => {
      const y = sample > 0 ? CHART_HEIGHT - (sample / top) * CHART_HEIGHT : CHART_HEIGHT;
      return `${(i * step).toFixed(1)},${y.toFixed(1)}`;
    })
    .join(" ");
  return { line, area: `${line} ${CHART_WIDTH},${CHART_HEIGHT} 0,${CHART_HEIGHT}`, min, avg, max };
}

export function LatencyChart(props: { history: number[]; latencyMs: string; card?: boolean }) {
  const geometry = () => latencyChartGeometry(props.history);
  return (
    <div class="net-chart" classList={{ "net-card": props.card !== false }} data-testid="latency-chart">
      <div class="net-chart-header">
        <span>Network Latency</span>
        <span class="net-chart-value" data-testid="latency-value">
          {props.latencyMs}
        </span>
      </div>
      <svg
        class="net-chart-svg"
        viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
        preserveAspectRatio="none"
        aria-hidden="true"
      >
        <defs>
          <linearGradient id="netLatencyGrad" x1="0" y1="0" x2="0" y2="1">
            <stop offset="0%" stop-color="rgba(108,60,255,0.35)" />
            <stop offset="100%" stop-color="rgba(108,60,255,0)" />
          </linearGradient>
          <filter id="netLatencyGlow" x="-10%" y="-50%" width="120%" height="200%">
            <feGaussianBlur stdDeviation="3" />
          </filter>
        </defs>
        {[20, 40, 60].map((y) => (
          <line x1="0" x2={CHART_WIDTH} y1={y} y2={y} stroke="var(--color-border)" stroke-width="1" />
        ))}
        {geometry().line && (
          <>
            <polygon points={geometry().area} fill="url(#netLatencyGrad)" data-testid="latency-area" />
            <polyline
              points={geometry().line}
              fill="none"
              stroke="#8b6cff"
              stroke-width="4"
              opacity="0.2"
              filter="url(#netLatencyGlow)"
              stroke-linejoin="round"
              stroke-linecap="round"
            />
            <polyline
              points={geometry().line}
              fill="none"
              stroke="#8b6cff"
              stroke-width="2"
              stroke-linejoin="round"
              stroke-linecap="round"
              data-testid="latency-line"
            />
          </>
        )}
      </svg>
      <div class="net-chart-stats" data-testid="latency-stats">
        <span>
          Min <b>{Math.round(geometry().min)}ms</b>
        </span>
        <span>
          Avg <b>{Math.round(geometry().avg)}ms</b>
        </span>
        <span>
          Max <b>{Math.round(geometry().max)}ms</b>
        </span>
      </div>
    </div>
  );
}

// The survey report page's logic: the query of its filters and the chart of its rows.

export function reportQuery(kind, filters) {
  const q = { kind };
  for (const k of ['zorid', 'deployment', 'from', 'to']) {
    const v = (filters[k] || '').trim();
    if (v) q[k] = v;
  }
  return q;
}

// ECharts option: RAI per species (summed over deployments' detections and trap days), or the
// detections of each species by hour of the day.
export function chartOption(kind, rows) {
  if (kind === 'rai') {
    const by = new Map();
    for (const r of rows) {
      const name = r.chinese_name || r.species;
      const s = by.get(name) || { detections: 0, days: 0 };
      s.detections += r.detections;
      s.days += r.trap_days;
      by.set(name, s);
    }
    const names = [...by.keys()];
    return {
      tooltip: {},
      xAxis: { type: 'category', data: names },
      yAxis: { type: 'value', name: 'RAI' },
      series: [{ type: 'bar', data: names.map((n) => (by.get(n).days > 0 ? Math.round((by.get(n).detections * 10000) / by.get(n).days) / 100 : 0)) }],
    };
  }
  const species = [...new Set(rows.map((r) => r.species))];
  return {
    tooltip: { trigger: 'axis' },
    legend: { data: species },
    xAxis: { type: 'category', data: Array.from({ length: 24 }, (_, h) => String(h)) },
    yAxis: { type: 'value', name: '独立探测' },
    series: species.map((s) => {
      const data = new Array(24).fill(0);
      for (const r of rows) if (r.species === s) data[r.hour] = r.detections;
      return { name: s, type: 'line', data };
    }),
  };
}

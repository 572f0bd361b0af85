// Draws every <canvas data-chart='{"type":...,"labels":[...],"datasets":[...]}'> with Chart.js,
// on load and in whatever htmx swaps in, so a page only emits the canvas and its data. The data
// attribute is Chart.js's own {type, data: {labels, datasets}} shape flattened one level; the
// chart is kept on the canvas (Chart.getChart) for whoever reads it back, the browser test too.
(function () {
  'use strict';

  function colours() {
    const style = getComputedStyle(document.documentElement);
    return {
      text: style.getPropertyValue('--pelorn-fg').trim() || '#1f2937',
      grid: style.getPropertyValue('--pelorn-grid').trim() || '#e5e7eb',
    };
  }

  const palette = ['#4f46e5', '#0891b2', '#16a34a', '#ea580c', '#db2777', '#7c3aed'];

  function draw(canvas) {
    if (typeof Chart === 'undefined' || Chart.getChart(canvas)) return;
    let spec;
    try {
      spec = JSON.parse(canvas.dataset.chart);
    } catch (e) {
      console.error('pages.js: data-chart is not JSON', e);
      return;
    }
    const c = colours();
    const datasets = (spec.datasets || []).map(function (d, i) {
      const colour = palette[i % palette.length];
      return Object.assign({ backgroundColor: colour, borderColor: colour }, d);
    });
    const scales = {
      x: { ticks: { color: c.text }, grid: { color: c.grid } },
      y: { ticks: { color: c.text }, grid: { color: c.grid }, beginAtZero: true },
    };
    new Chart(canvas, {
      type: spec.type || 'bar',
      data: { labels: spec.labels || [], datasets: datasets },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: false,
        scales: scales,
        plugins: { legend: { labels: { color: c.text } } },
      },
    });
  }

  function drawIn(root) {
    if (root.matches && root.matches('canvas[data-chart]')) draw(root);
    if (root.querySelectorAll) root.querySelectorAll('canvas[data-chart]').forEach(draw);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { drawIn(document); });
  } else {
    drawIn(document);
  }
  document.addEventListener('htmx:load', function (e) { drawIn(e.target); });
})();

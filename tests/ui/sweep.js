// The search list's scroll sweep, measured frame by frame; run in a page
// whose search list (#s-grid) holds `total` rows of 28 px, by the page
// benchmark (bench.test.mjs) and by the desktop program's (desktop_bench).
// A dense sweep of one screen per frame over the first `denseRows` rows, then
// the scroll bar over the whole list in `steps` steps, then `settleMs` of
// quiet. Per frame: the list's render plus style and layout (the frame's own
// script time), the time between frames, and the rows drawn.
(async (total, denseRows, steps, settleMs) => {
  const g = document.getElementById('s-grid');
  const cost = [];
  const gaps = [];
  let maxRows = 0;
  let last = 0;
  const vh = g.clientHeight;
  const screenRows = Math.ceil(vh / 28);
  const maxScroll = g.scrollHeight - vh;
  const perPx = (total * 28 - vh) / Math.max(1, maxScroll); // virtual px per scroll px
  // One step: move the scroll bar and measure the frame that draws the new
  // position. The list asks for its frame from its own scroll listener;
  // this frame callback is asked from a scroll listener added after it, so
  // it runs after the list's render in the same frame, and the forced layout
  // here is the style and layout of the rows just drawn. From the frame's
  // start, so work that delayed the frame (a page arrival, a collection)
  // counts too.
  const step = (top) => new Promise((r) => {
    const was = g.scrollTop;
    const measure = () => requestAnimationFrame((ts) => {
      void g.querySelector('.grid-inner').offsetHeight;
      cost.push(performance.now() - ts);
      if (last) gaps.push(ts - last);
      last = ts;
      maxRows = Math.max(maxRows, g.querySelectorAll('.grid-row').length);
      r();
    });
    g.addEventListener('scroll', measure, { once: true });
    g.scrollTop = top;
    if (g.scrollTop === was) { // no move, so no scroll event
      g.removeEventListener('scroll', measure);
      r();
    }
  });
  const denseSteps = Math.ceil(denseRows / screenRows);
  for (let k = 1; k <= denseSteps; k++) await step((k * screenRows * 28) / perPx);
  for (let k = 0; k <= steps; k++) await step((maxScroll * k) / steps);
  await new Promise((r) => setTimeout(r, settleMs));
  return { cost, gaps, maxRows, screenRows, denseSteps };
})

// The dashboard. Its map, connect button and status widgets come with their
// own changes; this view holds their place in the frame.
export function HomeView() {
  return (
    <section class="p-6" aria-labelledby="home-title" data-testid="home-view">
      <h1 id="home-title" class="font-mono text-sm font-bold uppercase tracking-widest text-[var(--color-text-dim)]">
        Dashboard
      </h1>
    </section>
  );
}

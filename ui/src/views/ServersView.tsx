// The server browser's place in the frame.
export function ServersView() {
  return (
    <section class="p-6" aria-labelledby="servers-title" data-testid="servers-view">
      <h1 id="servers-title" class="font-mono text-sm font-bold uppercase tracking-widest text-[var(--color-text-dim)]">
        Global Servers
      </h1>
    </section>
  );
}

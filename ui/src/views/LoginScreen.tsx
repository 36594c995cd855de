// The sign-in screen, in its simplest form: e-mail address and password.
import { createSignal, Show } from "solid-js";
import { login } from "../commands";
import { errorText } from "../lib/format";
import { setUser } from "../store";

export function LoginScreen() {
  const [email, setEmail] = createSignal("");
  const [password, setPassword] = createSignal("");
  const [error, setError] = createSignal<string | null>(null);
  const [busy, setBusy] = createSignal(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      setUser(await login(email(), password()));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="flex min-h-0 flex-1 items-center justify-center p-6" data-testid="login-screen">
      <form class="flex w-full max-w-xs flex-col gap-3" onSubmit={(e) => void submit(e)}>
        <h1 class="font-mono text-sm font-bold uppercase tracking-widest">Sign in</h1>
        <input
          class="border border-[var(--color-border)] bg-[var(--color-surface)] px-3 py-2 text-sm outline-none"
          type="email"
          placeholder="Email"
          autocomplete="email"
          value={email()}
          onInput={(e) => setEmail(e.currentTarget.value)}
        />
        <input
          class="border border-[var(--color-border)] bg-[var(--color-surface)] px-3 py-2 text-sm outline-none"
          type="password"
          placeholder="Password"
          autocomplete="current-password"
          value={password()}
          onInput={(e) => setPassword(e.currentTarget.value)}
        />
        <Show when={error()}>
          <p class="text-xs text-[var(--color-danger)]">{error()}</p>
        </Show>
        <button
          type="submit"
          class="bg-[var(--color-accent)] px-3 py-2 font-mono text-xs font-bold uppercase text-white"
          disabled={busy()}
        >
          Sign In
        </button>
      </form>
    </main>
  );
}

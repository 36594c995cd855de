// The sign-in screen: e-mail and password sign-in or sign-up, OAuth through
// the system browser, and beside the form a live view of the network. It
// fills the window while nobody is signed in; each showing starts afresh.
import { createSignal, For, onCleanup, onMount, Show } from "solid-js";
import { listen, type UnlistenFn } from "../bridge";
import { finishOAuthFlow, login, signup, startOAuthFlow } from "../commands";
import { LatencyChart } from "../components/network/LatencyChart";
import { NetworkStatusBadge } from "../components/network/NetworkStatusBadge";
import { SpeedStats } from "../components/network/SpeedStats";
import { errorText } from "../lib/format";
import { NetworkMonitor } from "../lib/monitor";
import { restoreFailure, setRestoreFailure, setUser } from "../store";
import "./login.css";
import { markPainted } from "../lib/paintMarker";

export const WAITING_FOR_BROWSER = "Waiting for browser...";
export const COMPLETING_LOGIN = "Completing secure login...";
export const NO_CODE = "No authorization code received from provider";
export const RESTORE_FAILED = "Your saved sign-in could not be restored.";

type Provider = "apple" | "google";

function particles() {
  return Array.from({ length: 24 }, () => {
    const size = () => `${1 + Math.random() * 3}px`;
    return {
      left: `${Math.random() * 100}%`,
      top: `${Math.random() * 100}%`,
      width: size(),
      height: size(),
      "animation-delay": `${Math.random() * 6}s`,
      "animation-duration": `${4 + Math.random() * 4}s`,
    };
  });
}

const ArrowIcon = () => (
  <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
    <path d="M5 12h14M13 6l6 6-6 6" />
  </svg>
);
const CrossIcon = () => (
  <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
    <path d="M6 6l12 12M18 6L6 18" />
  </svg>
);
const EnvelopeIcon = () => (
  <svg class="login-field-icon" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor"
    stroke-width="1.8" aria-hidden="true">
    <rect x="3" y="5" width="18" height="14" />
    <path d="M3 6l9 7 9-7" />
  </svg>
);
const PadlockIcon = () => (
  <svg class="login-field-icon" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor"
    stroke-width="1.8" aria-hidden="true">
    <rect x="5" y="11" width="14" height="10" />
    <path d="M8 11V7a4 4 0 0 1 8 0v4" />
  </svg>
);
const EyeIcon = (props: { crossed: boolean }) => (
  <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" aria-hidden="true">
    <path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" />
    <circle cx="12" cy="12" r="3" />
    {props.crossed && <path d="M3 3l18 18" />}
  </svg>
);
const AppleLogo = () => (
  <svg width="16" height="16" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
    <path d="M16.4 12.6c0-2.4 2-3.6 2.1-3.7-1.1-1.7-2.9-1.9-3.5-1.9-1.5-.2-2.9.9-3.7.9-.8 0-1.9-.9-3.2-.8-1.6 0-3.1 1-4 2.4-1.7 3-.4 7.4 1.2 9.8.8 1.2 1.8 2.5 3 2.4 1.2 0 1.7-.8 3.1-.8 1.5 0 1.9.8 3.2.8 1.3 0 2.1-1.2 2.9-2.4.9-1.4 1.3-2.7 1.3-2.8 0 0-2.5-1-2.4-3.9zM14 5.4c.7-.8 1.1-1.9 1-3-1 0-2.1.7-2.8 1.5-.6.7-1.2 1.8-1 2.9 1 .1 2.1-.6 2.8-1.4z" />
  </svg>
);
const GoogleLogo = () => (
  <svg width="16" height="16" viewBox="0 0 24 24" aria-hidden="true">
    <path fill="#4285F4" d="M22.6 12.2c0-.8-.1-1.5-.2-2.2H12v4.2h5.9c-.3 1.4-1 2.5-2.2 3.3v2.7h3.6c2.1-1.9 3.3-4.8 3.3-8z" />
    <path fill="#34A853" d="M12 23c3 0 5.5-1 7.3-2.7l-3.6-2.7c-1 .7-2.2 1.1-3.7 1.1-2.9 0-5.3-1.9-6.2-4.5H2.1v2.8C3.9 20.5 7.7 23 12 23z" />
    <path fill="#FBBC05" d="M5.8 14.2c-.2-.7-.4-1.4-.4-2.2s.1-1.5.4-2.2V7H2.1C1.4 8.5 1 10.2 1 12s.4 3.5 1.1 5l3.7-2.8z" />
    <path fill="#EA4335" d="M12 5.4c1.6 0 3.1.6 4.2 1.7l3.2-3.2C17.5 2.1 15 1 12 1 7.7 1 3.9 3.5 2.1 7l3.7 2.8c.9-2.6 3.3-4.4 6.2-4.4z" />
  </svg>
);

function NetworkPanel() {
  const monitor = NetworkMonitor();
  return (
    <aside class="login-network" data-testid="login-network">
      <NetworkStatusBadge quality={monitor.networkQuality()} />
      <LatencyChart history={monitor.latencyHistory()} latencyMs={monitor.latencyMs()} />
      <SpeedStats downSpeed={monitor.downSpeed()} upSpeed={monitor.upSpeed()} />
    </aside>
  );
}

export function LoginScreen() {
  markPainted("sign-in");
  const [email, setEmail] = createSignal("");
  const [password, setPassword] = createSignal("");
  // A sign-in that could not be restored says why, until the user acts.
  const restored = restoreFailure();
  setRestoreFailure(null);
  const [error, setError] = createSignal(restored ? `${RESTORE_FAILED} ${restored}` : "");
  const [busy, setBusy] = createSignal(false);
  const [status, setStatus] = createSignal("");
  const [signUpMode, setSignUpMode] = createSignal(false);
  const [passwordShown, setPasswordShown] = createSignal(false);
  const dots = particles();

  const waitingForBrowser = () => busy() && status() === WAITING_FOR_BROWSER;

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy()) return;
    setError("");
    setBusy(true);
    try {
      const signedIn = signUpMode() ? await signup(email(), password()) : await login(email(), password());
      setUser(signedIn);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const startOAuth = async (provider: Provider) => {
    setBusy(true);
    setStatus(WAITING_FOR_BROWSER);
    try {
      await startOAuthFlow(provider);
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
      setStatus("");
    }
  };

  const cancelWait = () => {
    setBusy(false);
    setStatus("");
    setError("");
  };

  // A callback is handled whether or not the screen still waits for it: the
  // user may have cancelled and the browser still sign them in.
  const finishOAuth = async (payload: unknown) => {
    console.log("Deep link payload received:");
    setBusy(true);
    setStatus(COMPLETING_LOGIN);
    try {
      const code = new URL(String(payload)).searchParams.get("code");
      if (!code) throw new Error(NO_CODE);
      setUser(await finishOAuthFlow(code));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      setStatus("");
    }
  };

  onMount(() => {
    let unlisten: UnlistenFn | undefined;
    let gone = false;
    onCleanup(() => {
      gone = true;
      unlisten?.();
    });
    void listen<string>("oauth-callback", (e) => void finishOAuth(e.payload)).then((stop) => {
      if (gone) stop();
      else unlisten = stop;
    });
  });

  const toggleMode = () => {
    setSignUpMode(!signUpMode());
    setError("");
  };

  return (
    <main class="login-screen dark" data-testid="login-screen">
      <div class="login-grid" aria-hidden="true" />
      <div class="login-glow login-glow-violet" aria-hidden="true" />
      <div class="login-glow login-glow-blue" aria-hidden="true" />
      <div class="login-glow login-glow-pulse" aria-hidden="true" />
      <div class="login-particles" aria-hidden="true">
        <For each={dots}>{(style) => <span class="login-particle" style={style} />}</For>
      </div>

      <section class="login-card" aria-labelledby="login-heading">
        <div class="login-card-inner">
          <div class="login-brand">
            <span class="login-brand-mark" />
            <span>Quorvel</span>
          </div>
          <h1 id="login-heading" class="login-heading">
            {signUpMode() ? "Create account" : "Welcome back"}
          </h1>
          <p class="login-subline">
            {signUpMode()
              ? "Start securing your digital footprint today."
              : "Secure your digital footprint. Login to access premium servers."}
          </p>

          {/* The fields are not written back from their signals: a value set by
              script no longer counts as typed, and the browser then skips the
              minimum-length check of the password. */}
          <form class="login-form" onSubmit={(e) => void submit(e)}>
            <label class="login-label" for="login-email">
              Email address
            </label>
            <div class="login-field">
              <EnvelopeIcon />
              <input
                id="login-email"
                class="login-input"
                type="email"
                required
                autocomplete="email"
                placeholder="name@example.com"
                onInput={(e) => setEmail(e.currentTarget.value)}
              />
            </div>

            <label class="login-label" for="login-password">
              Password
            </label>
            <div class="login-field">
              <PadlockIcon />
              <input
                id="login-password"
                class="login-input login-input-password"
                type={passwordShown() ? "text" : "password"}
                required
                minLength={6}
                autocomplete={signUpMode() ? "new-password" : "current-password"}
                placeholder="Enter your password"
                onInput={(e) => setPassword(e.currentTarget.value)}
              />
              <button
                type="button"
                class="login-eye"
                aria-label={passwordShown() ? "Hide password" : "Show password"}
                onClick={() => setPasswordShown(!passwordShown())}
              >
                <EyeIcon crossed={passwordShown()} />
              </button>
            </div>

            <div class="login-error-region" aria-live="polite" data-testid="login-error-region">
              <Show when={error()}>
                <p class="login-error" data-testid="login-error">
                  {error()}
                </p>
              </Show>
            </div>

            <button
              type={waitingForBrowser() ? "button" : "submit"}
              class="login-submit"
              data-testid="login-submit"
              disabled={busy() && !waitingForBrowser()}
              aria-busy={busy()}
              onClick={(e) => {
                // The button turns back into the submit button as the wait
                // ends; the click that cancels must not also submit.
                if (!waitingForBrowser()) return;
                e.preventDefault();
                cancelWait();
              }}
            >
              <Show
                when={busy()}
                fallback={
                  <>
                    <span>{signUpMode() ? "Create Account" : "Sign In"}</span>
                    <ArrowIcon />
                  </>
                }
              >
                <span>{status() || "Please wait..."}</span>
                <Show when={waitingForBrowser()}>
                  <CrossIcon />
                </Show>
              </Show>
            </button>
          </form>

          <div class="login-divider">
            <span>Or continue with</span>
          </div>
          <div class="login-social">
            <button
              type="button"
              class="login-social-btn"
              aria-label="Continue with Apple"
              disabled={busy()}
              onClick={() => void startOAuth("apple")}
            >
              <AppleLogo />
              <span>Apple</span>
            </button>
            <button
              type="button"
              class="login-social-btn"
              aria-label="Continue with Google"
              disabled={busy()}
              onClick={() => void startOAuth("google")}
            >
              <GoogleLogo />
              <span>Google</span>
            </button>
          </div>

          <p class="login-mode-line">
            <Show
              when={!waitingForBrowser()}
              fallback={
                <button type="button" class="login-link" onClick={cancelWait}>
                  Cancel Login
                </button>
              }
            >
              <span>{signUpMode() ? "Already have an account?" : "Don't have an account?"}</span>{" "}
              <button type="button" class="login-link" onClick={toggleMode}>
                {signUpMode() ? "Sign in" : "Sign up now"}
              </button>
            </Show>
          </p>
        </div>
      </section>

      <NetworkPanel />
    </main>
  );
}

// The settings view's building blocks: a titled card, a switch, and rows for
// a switch, a choice, a text field and one network interface.
import { For, Show, type JSX } from "solid-js";
import { controlId, interfaceSymbol, metricsText, stateColour, type InterfaceRowData } from "./model";

export function SettingsSection(props: { title: string; class?: string; testId?: string; children?: JSX.Element }) {
  return (
    <section class={`set-section ${props.class ?? ""}`} data-testid={props.testId}>
      <header class="set-section-header">
        <h2 class="set-section-title">{props.title}</h2>
      </header>
      <div class="set-section-body">{props.children}</div>
    </section>
  );
}

export function ToggleSwitch(props: {
  checked: boolean;
  onChange: () => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      class="set-switch"
      classList={{ "set-switch-on": props.checked }}
      aria-checked={props.checked}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        if (!props.disabled) props.onChange();
      }}
    >
      <span class="set-switch-knob" />
    </button>
  );
}

// The text of a failed save, under the control that was changed.
function SaveError(props: { error?: string | null }) {
  return (
    <Show when={props.error}>
      <span class="set-row-error" role="alert" data-testid="save-error">
        {props.error}
      </span>
    </Show>
  );
}

// Rows for settings nothing acts on yet carry this note and take no input;
// their stored values travel unchanged with every save.
export const NOT_YET_AVAILABLE = "Not yet available";

export function ToggleRow(props: {
  label: string;
  description?: string;
  checked: boolean;
  onChange: (next: boolean) => void;
  unavailable?: boolean;
  error?: string | null;
}) {
  const flip = () => {
    if (!props.unavailable) props.onChange(!props.checked);
  };
  return (
    <label
      class="set-row set-toggle-row"
      classList={{ "set-row-unavailable": props.unavailable }}
      onClick={(e) => {
        e.preventDefault();
        flip();
      }}
    >
      <span class="set-row-text">
        <span class="set-row-label">{props.label}</span>
        <Show when={props.description}>
          <span class="set-row-description">{props.description}</span>
        </Show>
        <Show when={props.unavailable}>
          <span class="set-row-badge">{NOT_YET_AVAILABLE}</span>
        </Show>
        <SaveError error={props.error} />
      </span>
      <ToggleSwitch checked={props.checked} onChange={flip} label={props.label} disabled={props.unavailable} />
    </label>
  );
}

export function SelectRow<T extends string>(props: {
  label: string;
  description?: string;
  value: T;
  options: ReadonlyArray<readonly [T, string]>;
  onChange: (value: T) => void;
  error?: string | null;
}) {
  const id = () => controlId("select", props.label);
  return (
    <div class="set-row set-field-row">
      <label class="set-field-label" for={id()}>
        {props.label}
      </label>
      <Show when={props.description}>
        <span class="set-row-description">{props.description}</span>
      </Show>
      <select
        id={id()}
        class="set-select"
        value={props.value}
        onChange={(e) => props.onChange(e.currentTarget.value as T)}
      >
        <For each={props.options}>
          {([value, label]) => (
            <option value={value} selected={value === props.value}>
              {label}
            </option>
          )}
        </For>
      </select>
      <SaveError error={props.error} />
    </div>
  );
}

export function TextInputRow(props: {
  label: string;
  placeholder?: string;
  value: string;
  onChange: (text: string) => void;
  unavailable?: boolean;
  error?: string | null;
}) {
  const id = () => controlId("input", props.label);
  return (
    <div class="set-row set-field-row" classList={{ "set-row-unavailable": props.unavailable }}>
      <label class="set-field-label" for={id()}>
        {props.label}
      </label>
      <Show when={props.unavailable}>
        <span class="set-row-badge">{NOT_YET_AVAILABLE}</span>
      </Show>
      <input
        id={id()}
        class="set-input"
        type="text"
        placeholder={props.placeholder}
        value={props.value}
        disabled={props.unavailable}
        onInput={(e) => props.onChange(e.currentTarget.value)}
      />
      <SaveError error={props.error} />
    </div>
  );
}

export function InterfaceRow(props: { row: InterfaceRowData; onToggle: (row: InterfaceRowData) => void }) {
  return (
    <div class="set-iface" classList={{ "set-iface-off": !props.row.enabled }} data-testid="interface-row">
      <span class="set-iface-symbol" aria-hidden="true">
        {interfaceSymbol(props.row.interface_type)}
      </span>
      <div class="set-iface-main">
        <div class="set-iface-line">
          <span class="set-iface-name">{props.row.name}</span>
          <Show when={props.row.ip}>
            <span class="set-iface-ip">{props.row.ip}</span>
          </Show>
          <span class="set-iface-state" style={{ color: stateColour(props.row.state) }} data-testid="interface-state">
            {props.row.state}
          </span>
        </div>
        <Show when={props.row.live}>
          <div class="set-iface-metrics" data-testid="interface-metrics">
            {metricsText(props.row)}
          </div>
        </Show>
      </div>
      <Show when={props.row.live}>
        <ToggleSwitch
          checked={props.row.enabled}
          label={`${props.row.enabled ? "Disable" : "Enable"} ${props.row.name}`}
          onChange={() => props.onToggle(props.row)}
        />
      </Show>
    </div>
  );
}

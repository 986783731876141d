import { Component, type ComponentChildren } from "preact";
import { plainName, reportError, withheld } from "../lib/reports";

interface Props { label: string; resetKey?: unknown; children?: ComponentChildren }
interface State { failure?: unknown; key?: unknown }

// Keeps one failing view from blanking its window.
export class ViewBoundary extends Component<Props, State> {
  state: State = { key: this.props.resetKey };

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.resetKey !== state.key ? { failure: undefined, key: props.resetKey } : null;
  }

  componentDidCatch(error: unknown, info?: { componentStack?: string }) {
    this.setState({ failure: error ?? new Error() });
    reportError("error", `${this.props.label} could not be displayed: ${withheld(error)}`,
      [error instanceof Error ? error.stack : "", info?.componentStack ?? ""].filter(Boolean).join("\n"),
      { name: plainName(error), source: "render" });
  }

  render() {
    const { failure } = this.state;
    if (failure === undefined) return this.props.children;
    const message = failure instanceof Error && failure.message ? failure.message : "An unexpected error occurred in this view.";
    return (
      <div class="render-failure" role="alert">
        <p><strong>{this.props.label} could not be displayed.</strong></p>
        <p>{message} Other sessions and pages are not affected.</p>
        <button type="button" class="button" onClick={() => this.setState({ failure: undefined })}>Try again</button>
      </div>
    );
  }
}

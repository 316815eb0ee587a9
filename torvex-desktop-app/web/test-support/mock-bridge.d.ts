export interface MockBridge {
  answers: Record<string, unknown>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  held: { cmd: string }[];
  callsOf(cmd: string): Record<string, unknown>[];
  emit(name: string, payload: unknown): boolean;
  settle(cmd: string, outcome: unknown): void;
}
export function installMockBridge(answers?: Record<string, unknown>): MockBridge;

// Typed command tables: an engine's commands written once, as a table of method name to command name
// (with the payload and answer types), from which its client methods are made, so no list of method
// names restates the commands.

/** One command of an engine: its name on the wire, with its payload and answer types. */
export interface CommandSpec<Payload = unknown, Answer = unknown> {
  readonly name: string;
  /** Types only: never set. */
  readonly types?: { payload: Payload; answer: Answer };
}

export function command<Payload = unknown, Answer = unknown>(name: string): CommandSpec<Payload, Answer> {
  return { name };
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type CommandTable = Readonly<Record<string, CommandSpec<any, any>>>;

/** A method per table entry; its payload may be left out when its type allows undefined. */
export type CommandMethods<T extends CommandTable> = {
  [K in keyof T]: T[K] extends CommandSpec<infer P, infer A> ? (...payload: undefined extends P ? [payload?: P] : [payload: P]) => Promise<A> : never;
};

/** The table's methods, each sending its command through `send`. */
export function commandMethods<T extends CommandTable>(table: T, send: (name: string, payload: unknown) => Promise<unknown>): CommandMethods<T> {
  const methods: Record<string, (payload?: unknown) => Promise<unknown>> = {};
  for (const [method, spec] of Object.entries(table)) methods[method] = (payload?: unknown) => send(spec.name, payload);
  return methods as CommandMethods<T>;
}

/** "read_disc" -> "readDisc". */
export type CamelCase<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<CamelCase<Tail>>}` : S;

export function camelCase(name: string): string {
  return name.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
}

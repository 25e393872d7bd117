// Typed command tables: an engine's commands declared once (config/engine-commands.json), generated
// into a table of method name to command (its name, payload and answer types, time limit and cancel
// group) beside the module that drives the engine. From a table come the engine client's time limits,
// its client methods and a send by command name, so no list of method names or limits restates it.

/** One command of an engine: its name on the wire, its time limit and cancel group, with its payload and answer types. */
export interface CommandSpec<Payload = unknown, Answer = unknown, Name extends string = string> {
  readonly name: Name;
  /**
   * The longest wait for its answer in ms, null: none. Whether it runs from the sending or from the
   * engine's last output is the engine client's choice (`EngineClientOptions.writeAtOnce`).
   */
  readonly timeoutMs: number | null;
  /** The engine's cancel group of the command: a cancel of that group stops it. */
  readonly group?: string;
  /** Types only: never set. */
  readonly types?: { payload: Payload; answer: Answer };
}

export function command<Payload = unknown, Answer = unknown, Name extends string = string>(
  name: Name,
  timeoutMs: number | null,
  group?: string,
): CommandSpec<Payload, Answer, Name> {
  return group === undefined ? { name, timeoutMs } : { name, timeoutMs, group };
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type CommandTable = Readonly<Record<string, CommandSpec<any, any>>>;

type PayloadArgs<P> = undefined extends P ? [payload?: P] : [payload: P];
type PayloadOf<S> = S extends CommandSpec<infer P, unknown> ? P : never;
type AnswerOf<S> = S extends CommandSpec<unknown, infer A> ? A : never;

/** A method per table entry; its payload may be left out when its type allows undefined. */
export type CommandMethods<T extends CommandTable> = {
  [K in keyof T]: (...payload: PayloadArgs<PayloadOf<T[K]>>) => Promise<AnswerOf<T[K]>>;
};

/** The table's methods, each sending its command through `send`. */
export function commandMethods<T extends CommandTable>(table: T, send: (name: string, payload: unknown) => Promise<unknown>): CommandMethods<T> {
  const methods: Record<string, (payload?: unknown) => Promise<unknown>> = {};
  for (const [method, spec] of Object.entries(table)) methods[method] = (payload?: unknown) => send(spec.name, payload);
  return methods as CommandMethods<T>;
}

/** The command names of a table. */
export type CommandName<T extends CommandTable> = T[keyof T]["name"];
type Named<T extends CommandTable, N> = Extract<T[keyof T], { readonly name: N }>;

/** What the command named `N` of a table answers. */
export type CommandAnswer<T extends CommandTable, N extends CommandName<T>> = AnswerOf<Named<T, N>>;

/** A send by command name, its payload and answer typed by the table. */
export type TypedSend<T extends CommandTable> = <N extends CommandName<T>>(
  command: N,
  ...payload: PayloadArgs<PayloadOf<Named<T, N>>>
) => Promise<AnswerOf<Named<T, N>>>;

/** `send` typed by the table: only its commands, with their payloads, answering their answers. */
export function typedSend<T extends CommandTable>(_table: T, send: (name: string, payload?: unknown) => Promise<unknown>): TypedSend<T> {
  return ((name: string, ...payload: unknown[]) => send(name, ...payload)) as TypedSend<T>;
}

/** Each declared command's time limit, for the engine client's options; a command not in the table gets `fallback`. */
export function declaredTimeouts(table: CommandTable, fallback: number | null): (command: string) => number | null {
  const limits = new Map(Object.values(table).map((spec) => [spec.name, spec.timeoutMs] as const));
  return (name) => (limits.has(name) ? (limits.get(name) as number | null) : fallback);
}

/** "read_disc" -> "readDisc". */
export type CamelCase<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<CamelCase<Tail>>}` : S;

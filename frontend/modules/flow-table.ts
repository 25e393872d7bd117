// The flow table: the app's own flows and every registered module's, in table order (the AI assistant's
// first, then the modules' in registry order, then the media player's and the Watchdog's). The jobs
// provider keeps one store per row; analytics and the job dots walk it in this order. A module's screens
// take their stores through `useFlowStore` (flows/flow-store.ts), which knows the table's ids from here.
import { AUTOMATION_FLOW, MEDIA_PLAYER_FLOW, WATCHDOG_FLOW } from "../flows/app-flows";
import { declareFlowIds, isFlowId, unknownFlowError, useFlowStore, type FlowDefinition } from "../flows/flow-store";
import type { FlowRules } from "../flows/flow-persistence";
import { registeredModules } from "./registry";

export type FlowId = string;

export const FLOW_TABLE: readonly FlowDefinition[] = [AUTOMATION_FLOW, ...registeredModules.flatMap((m) => m.flows), MEDIA_PLAYER_FLOW, WATCHDOG_FLOW];

export const FLOW_IDS: readonly FlowId[] = FLOW_TABLE.map((flow) => flow.id);

export const FLOW_ACTIVITY: Readonly<Record<FlowId, FlowDefinition>> = Object.fromEntries(FLOW_TABLE.map((flow) => [flow.id, flow]));

/** The saved flows' persistence rules by flow id. */
export const FLOW_PERSISTENCE: FlowRules = new Map(FLOW_TABLE.flatMap((flow) => (flow.persistence ? [[flow.id, flow.persistence] as const] : [])));

declareFlowIds(FLOW_IDS);

export { isFlowId, unknownFlowError, useFlowStore };

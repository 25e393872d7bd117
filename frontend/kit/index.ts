// The component kit: the building blocks of every page.
export * from "./alert";
export * from "./badge";
export * from "./button";
export * from "./card";
export * from "./checkbox-field";
export * from "./collapsible";
export * from "./controls";
export * from "./input";
export * from "./number-field";
export * from "./progress";
export * from "./scroll-area";
export * from "./slider";
export * from "./table";
export * from "./tooltip";
export { formatCount, mergeClassNames } from "./utils";
export { useIsNarrow } from "./use-narrow";

import { createContext, useContext, type Context } from "react";

/** A context whose hook throws `message` when it is used outside its provider. */
export function make_context<T>(message: string): [Context<T | null>, () => T] {
  const context = createContext<T | null>(null);
  const use = () => {
    const value = useContext(context);
    if (value === null) throw new Error(message);
    return value;
  };
  return [context, use];
}

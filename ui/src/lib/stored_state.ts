import { useEffect, useState } from "react";

/** State read from storage once and written back at start and on every change. */
export function useStoredState<T>(read: () => T, write: (value: T) => void): [T, (value: T | ((old: T) => T)) => void] {
  const [value, setValue] = useState(read);
  useEffect(() => {
    write(value);
  }, [value]);
  return [value, setValue];
}

// How a row of the connection list draws a profile's kind.

import type { DriverType } from '../stores/types';
import type { KindIcon } from './kinds';

export interface ListKind {
  icon: KindIcon;
  colour: string;
}

const OTHER: ListKind = { icon: 'drum', colour: '#3080ff' };

const LIST_KINDS: Partial<Record<DriverType, ListKind>> = {
  mongodb: { icon: 'leaf', colour: '#00c758' },
  postgres: { icon: 'cylinder', colour: '#00b7d7' },
  sqlserver: { icon: 'server', colour: '#fe6e00' },
};

export const listKindOf = (driver: DriverType): ListKind => LIST_KINDS[driver] ?? OTHER;

import { Cylinder, Database, Leaf, Server, Zap, type LucideIcon } from 'lucide-react';
import type { KindIcon as KindIconName } from './kinds';

const ICONS: Record<KindIconName, LucideIcon> = {
  drum: Database,
  cylinder: Cylinder,
  leaf: Leaf,
  zap: Zap,
  server: Server,
};

export function KindIcon({ icon, size }: { icon: KindIconName; size: number }) {
  const Icon = ICONS[icon];
  return <Icon size={size} />;
}

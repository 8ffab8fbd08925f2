import { ChevronDown, ChevronRight, Database, Leaf } from 'lucide-react';
import type { DriverType } from '../stores/types';

interface Props {
  name: string;
  driver: DriverType;
  collapsed: boolean;
  focused: boolean;
  onClick(): void;
}

export function ConnectionHeader({ name, driver, collapsed, focused, onClick }: Props) {
  const Chevron = collapsed ? ChevronRight : ChevronDown;
  return (
    <div className={`tree-conn-header${focused ? ' focused' : ''}`} onClick={onClick}>
      <Chevron size={12} className="tree-chevron" />
      {driver === 'mongodb' ? <Leaf size={12} className="tree-icon-leaf" /> : <Database size={12} className="tree-icon-conn" />}
      <span className="tree-conn-name">{name}</span>
      <span className="tree-conn-dot animate-breathe" />
    </div>
  );
}

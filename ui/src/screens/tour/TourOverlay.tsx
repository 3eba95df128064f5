// The tour's spotlight and cards arrive with the tour screen; until then it draws nothing.
export default function TourOverlay(_props: { onView: (view: string) => void }) {
  return null;
}
